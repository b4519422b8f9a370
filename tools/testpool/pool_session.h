// One client connection of the test pool: reads requests, answers in the configured dialect, sends
// jobs on a timer and plays the scripted misbehaviour.
#pragma once

#include <jansson.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "core/handles.h"
#include "pool_control.h"
#include "pool_jobs.h"
#include "pool_options.h"
#include "pool_record.h"
#include "pool_shares.h"
#include "pool_stream.h"

// What every connection shares; owned by the server.
struct pool_shared {
  const pool_config& config;
  control_board& control;
  pool_record& record;
  std::atomic<bool>& stop;
  std::atomic<uint64_t> global_jobs{0};  // MiningCore-style job ids are global
};

class pool_session {
 public:
  pool_session(int number, pool_shared& shared, std::unique_ptr<pool_stream> stream, std::string peer);
  void run();  // until the peer leaves, the script drops the line or the pool stops

 private:
  using clock = std::chrono::steady_clock;
  using json_ptr = json_ref;

  // Loop pieces (pool_session.cpp).
  bool read_and_dispatch(int timeout_ms);
  void handle_line(const std::string& line, int reads);
  bool send(const std::string& line);  // one write (or two with splitting); nothing while silent
  void apply(const control_command& command);
  void after_jobs();                   // the "after N jobs" triggers
  void send_job();
  void close(const char* reason);
  bool silent() const;
  void note_share(const char* job_id, const share_check& check, bool answered_ok,
                  const char* verdict_override = nullptr);
  bool scripted_reject(const std::string& id, const char* job_id);  // true when the script answered
  std::string reply_ok(const std::string& id) const;
  std::string reply_error(const std::string& id, int code, const std::string& message) const;
  void send_extranonce(const std::string& hex, int size, bool mining_prefix);

  // HTN (pool_session_htn.cpp).
  void htn_request(const std::string& method, const std::string& id, json_t* params);
  void htn_submit(const std::string& id, json_t* params);
  void htn_send_job();
  bool htn_address_ok(const std::string& user) const;

  // Bitcoin-style PEPEPOW and XELIS (pool_session_btc.cpp).
  void btc_request(const std::string& method, const std::string& id, json_t* params);
  void pepew_submit(const std::string& id, json_t* params);
  void xel_submit(const std::string& id, json_t* params);
  void btc_send_job();

  int number_;
  pool_shared& shared_;
  const pool_config& config_;
  std::unique_ptr<pool_stream> stream_;
  std::string peer_;
  std::mt19937_64 rng_;
  clock::time_point connected_at_;
  clock::time_point next_job_at_;
  clock::time_point next_ping_at_;
  bool open_ = true;
  bool subscribed_ = false;
  bool authorized_ = false;
  bool silent_here_ = false;
  int jobs_sent_ = 0;
  uint64_t control_seen_ = 0;
  uint64_t next_request_id_ = 100;  // ids of the pool's own requests (ping)
  double sent_difficulty_ = 0;      // the difficulty in force on this connection (0: none sent)
  std::string extranonce_hex_;      // HTN extranonce / bitcoin-style extranonce1, hex
  std::array<uint8_t, 32> xel_pubkey_{};  // XELIS: the public key sent in the subscribe reply
  size_t extranonce2_size_ = 4;
  std::string inbox_;
  int inbox_reads_ = 0;             // reads that contributed to the partial line in inbox_
  uint32_t height_ = 100000;
  job_window<htn_job> htn_jobs_;
  job_window<pepew_job> pepew_jobs_;
  job_window<xel_job> xel_jobs_;
};
