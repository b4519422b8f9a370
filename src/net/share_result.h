// Share verdict counters, the share line and the pool-reply handling that feeds them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

extern std::atomic<uint32_t> accepted_count;
extern std::atomic<uint32_t> rejected_count;
extern std::atomic<uint32_t> solved_count;
extern std::atomic<uint32_t> consecutive_rejects;
extern std::atomic<uint64_t> total_hashrate;
extern std::atomic<double> last_share_diff;

// Sum of the miner threads' smoothed rates (H/s).
double miner_threads_hashrate();

// The difficulty part of a share line.
struct share_diff_input {
  bool show_diff = true;
  bool pepepow = false;
  bool htn = false;
  double shown_diff = 0;
  double net_diff = 0;
  uint32_t accepted = 0;
  uint32_t rejected = 0;
};
std::string share_diff_text(const share_diff_input& in);
std::string share_acceptance_text(uint32_t accepted, uint32_t rejected);

// Everything a share line shows.
struct share_line_input {
  bool accepted = false;
  bool no_color = false;
  bool xelis_algo = false;       // algo_index 74
  bool fee_window = false;
  bool nonce_accounting = false; // Hoosat nonce fee mode
  uint64_t user_shares = 0;
  uint64_t devfee_shares = 0;
  uint64_t devfee_time_credits = 0;
  uint64_t user_attempts = 0;
  uint64_t devfee_attempts = 0;
  uint32_t solved = 0;
  uint32_t accepted_total = 0;
  uint32_t rejected_total = 0;
  std::string diff_text;
};
std::string share_line_text(const share_line_input& in);

// What a pool reply line means for the share counters.
enum class reply_kind { parse_error, ignored, keepalive, unknown_id, verdict };
struct pool_reply {
  reply_kind kind = reply_kind::ignored;
  bool accepted = false;
  bool has_reason = false;
  std::string reason;
  std::string id_text;  // for the unknown-id message
  int parse_error_line = 0;
  std::string parse_error_text;
};
pool_reply classify_pool_reply(const char* line);

// Rejects in a row (other than bad proof of work) before a flip is asked for.
bool reject_counts_towards_flip(const char* reason);
