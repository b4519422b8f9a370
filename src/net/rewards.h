// Bridge rewards query: asks a Hoosat bridge's HTTP API which of our blocks became blue and what
// they paid, keeps lifetime totals per (base URL, address, worker) and prints the reward lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Runs one query and prints the lines; every failure is one error line and the totals stay.
void query_rewards(const char* base_url, const char* address, const char* worker, int limit,
                   uint32_t solved);

// Lifetime totals of the current (base URL, address, worker).
struct rewards_totals {
  uint64_t lifetime_atoms = 0;
  uint32_t lifetime_blue = 0;
  int64_t lifetime_last_paid = 0;  // ms since the epoch
};
rewards_totals current_rewards_totals();
void reset_rewards_state();  // forget everything (tests)

// Pieces of the query, exposed for tests.
// Counts the blocks of one reply body (a JSON array) not seen before into the current totals and
// prints the reward lines, as the query does with what it fetched; -1 (logged) for a body that is
// not a JSON array.
int rewards_take_reply(const std::string& body, uint32_t solved, bool with_worker);
std::string url_escape(const std::string& text);
// The request URL; empty when it cannot be built.
std::string build_rewards_url(const std::string& base, const std::string& address,
                              const std::string& worker, int limit);

struct rewards_endpoint {
  std::string host;
  int port = 80;
};
// Scheme, host and optional port of a base URL; false when the host is empty or too long or the
// port is not 1 to 7 digits.
bool split_rewards_base(const std::string& base, rewards_endpoint& out);
// Four groups of 1 to 3 digits, each at most 255.
bool is_dotted_ipv4(const std::string& host);

// Age of a payment as shown on the blue line: "n/a", "%llds", "%lldm" or "%lldh".
std::string rewards_age_text(int64_t now_ms, int64_t paid_ms);

// A block is counted once: the newest this many hashes are remembered (far more than one reply of
// the 400 the sampler asks for holds). A hash longer than rewards_max_hash_chars is no block hash
// and counts nothing.
constexpr size_t rewards_remembered_hashes = 4096;
constexpr size_t rewards_max_hash_chars = 128;

// Set by the query for the curl time-outs (total 5 s, connect 3 s); tests may shorten nothing else.
constexpr long rewards_total_timeout_s = 5;
constexpr long rewards_connect_timeout_s = 3;
