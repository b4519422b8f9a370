// Share validation of the test pool: the job window, duplicate tracking, the hash and target checks,
// and the error each imitated server answers with.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pool_jobs.h"

enum class share_verdict {
  accepted,
  bad_data,        // malformed fields (wrong lengths, bad hex)
  job_not_found,   // unknown or no longer kept
  wrong_pow_hash,  // the submitted digest is not the digest of the submitted nonce
  low_difficulty,  // the digest does not meet the share target
  duplicate,       // the same share was accepted before
  no_reply,        // the server answers nothing at all (an HTN nonce that does not parse)
};

struct share_check {
  share_verdict verdict = share_verdict::bad_data;
  double share_difficulty = 0;  // what the digest is worth, when it was computed
  std::string detail;           // bitcoin-style field errors: the server's own text
};

// The recent jobs of one connection (newest last) and, per job, the shares accepted on it.
template <typename Job>
class job_window {
 public:
  explicit job_window(size_t keep) : keep_(keep ? keep : 1) {}
  void add(Job job) {
    entries_.push_back({std::move(job), {}});
    while (entries_.size() > keep_) entries_.pop_front();
  }
  // Null when the id is not among the kept jobs.
  const Job* find(std::string_view id) const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->job.id == id) return &it->job;
    return nullptr;
  }
  // The accepted-share keys of a kept job (null when the job is gone).
  std::set<std::string>* accepted_keys(std::string_view id) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->job.id == id) return &it->accepted;
    return nullptr;
  }
  const Job* newest() const { return entries_.empty() ? nullptr : &entries_.back().job; }
  size_t size() const { return entries_.size(); }

 private:
  struct entry {
    Job job;
    std::set<std::string> accepted;
  };
  size_t keep_;
  std::deque<entry> entries_;
};

// The nonce as the HTN servers read it: big-endian hex of any length up to 16 digits, "0x"
// allowed; with an extranonce, a nonce shorter than 16 digits gets it prepended.
std::optional<uint64_t> parse_htn_nonce(std::string_view text, std::string_view extranonce_hex);

// HTN submit [worker, job_id, nonce, pow_hash]. accepted_keys (may be null) is consulted for
// duplicates and receives the nonce of an accepted share.
share_check check_htn_share(const htn_job& job, std::string_view nonce_text, const std::string* pow_hash_text,
                            std::string_view extranonce_hex, double difficulty,
                            std::set<std::string>* accepted_keys);

// Bitcoin-style submit [worker, job_id, extranonce2, ntime, nonce] for PEPEPOW, against the
// extranonce1 and extranonce2 size the job was sent with.
share_check check_pepew_share(const pepew_job& job, std::string_view extranonce2_text,
                              std::string_view ntime_text, std::string_view nonce_text, double difficulty,
                              std::set<std::string>* accepted_keys);

// A finished 80-byte header against a pool difficulty (the part of the PEPEPOW check after the
// header is rebuilt).
share_check check_pepew_header(const std::array<uint8_t, 80>& header, double difficulty);

// XELIS submit [worker, job_id, nonce]: the nonce form (16 hex digits, big-endian), duplicates
// and, with check_hash, the XELIS v3 hash of the rebuilt miner work against the difficulty.
struct xel_share_context {
  const xel_job* job = nullptr;
  std::array<uint8_t, 32> extranonce{};
  std::array<uint8_t, 32> pubkey{};
  double difficulty = 1;
  bool check_hash = true;
};
share_check check_xel_share(const xel_share_context& context, std::string_view nonce_text,
                            std::set<std::string>* accepted_keys);

// The error code and text a server of this dialect and style answers for a rejected share.
struct reject_reason {
  int code = 20;
  std::string message;
};
reject_reason reason_for(const share_check& check, pool_dialect dialect, htn_style style);
