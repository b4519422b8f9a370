// What the pool connections report to the rest of the miner (the fee accounting, the CPU sampler)
// without knowing who listens. The wiring fills the table in during start-up, before any
// connection thread starts; an empty entry does nothing.
#pragma once

#include <cstdint>

#include "net/work.h"

// The fee counters shown in the share line and the job-count line.
struct fee_counters {
  uint64_t user_shares = 0;
  uint64_t devfee_shares = 0;
  uint64_t devfee_time_credits = 0;  // fee shares credited by the window's time limit, not mined
  uint64_t user_attempts = 0;        // nonce mode: hashes on user work
  uint64_t devfee_attempts = 0;      // nonce mode: hashes on fee work
};

struct connection_events {
  // A share was accepted on the user or the fee connection.
  void (*share_accepted)(bool from_fee_connection) = nullptr;
  // A submit or a verdict went by: time to run the fee window decision.
  void (*fee_check)() = nullptr;
  // The user connection moved to another pool (failover or a switch back to the primary).
  void (*user_pool_changed)() = nullptr;
  // A new user job was built; called with current_work_lock held.
  void (*user_job_saved)(const work& w) = nullptr;
  // Nonce mode: a new user job for the CPU threads' nonce split.
  void (*nonce_mode_user_job)(const work& w) = nullptr;
  // The periodic step of the stratum threads and the submit path (hashrate sampling and scaling).
  void (*periodic)() = nullptr;
  // The fee counters as they stand.
  fee_counters (*counters)() = nullptr;
};

// Replaces the table; start-up only.
void set_connection_events(const connection_events& table);

// Each runs the table's entry when it is set.
void report_share_accepted(bool from_fee_connection);
void report_fee_check();
void report_user_pool_changed();
void report_user_job_saved(const work& w) REQUIRES(current_work_lock);
void report_nonce_mode_user_job(const work& w);
void report_periodic();
fee_counters current_fee_counters();
