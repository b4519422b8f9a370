// Fee connection threads, pool selection and the start-up hooks of the fee subsystem.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct thread_info;

// Thread bodies, one per coin (Hoosat, PEPEPOW, XELIS).
void hoosat_fee_thread(thread_info* thr);
void pepepow_fee_thread(thread_info* thr);
void xelis_fee_thread(thread_info* thr);

// Start-up step: when the coin has a payout address in this build, starts the coin's fee thread in
// the fee slot (exits as the start-up rules say on failure); otherwise logs that no fee is
// configured and sets fee_connected so miners start at once. Returns false on a set-up failure
// that the caller must turn into status 1.
bool start_fee_thread();

// Start-up step: the fee mode lines printed after the miner threads started.
void log_fee_mode_lines();

// True when this build (or the environment) gives a payout address for the selected coin.
bool fee_configured_for_coin();

// Fee pool selection: the fastest candidate that answers subscribe, or nothing.
std::optional<std::string> devfee_select_stratum();

// Usable lines of a candidate list: trimmed of leading blanks, without blank and "#" lines.
std::vector<std::string> parse_candidate_list(const std::string& body);

// Picks the best candidate from measured latencies (-1: not measured, ranks first); only
// candidates with good[i] set take part. Returns the index or -1.
int pick_best_candidate(const std::vector<int>& latency_ms, const std::vector<bool>& good);
