// Developer-fee accounting: share counters, the window decision and the swap of the shared work.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "net/work.h"

// The fee's shared state in one place. Counters and flags are atomics read and written from any
// thread; the two jobs are guarded by current_work_lock because a window switch copies them into
// current_work under it.
struct fee_state {
  // Accepted shares credited to the user and to the fee (the fee count includes time-limit credits).
  std::atomic<uint64_t> user_shares{0};
  std::atomic<uint64_t> devfee_shares{0};
  // Fee shares credited by the window time limit, not mined; the share line subtracts them.
  std::atomic<uint64_t> devfee_time_credits{0};
  // Wall-clock second the running window started (0 before the first window).
  std::atomic<int64_t> devfee_window_start{0};
  // Strong-FP64 GPUs raise the share target to 4.995 %; datacentre_gpu feeds the XELIS scheduler.
  std::atomic<uint8_t> devfee_increase{0};
  std::atomic<uint8_t> datacentre_gpu{0};
  // Nonce-mode counters: hashes done on user work and on fee work by every CPU thread.
  std::atomic<uint64_t> user_nonce_attempts{0};
  std::atomic<uint64_t> devfee_nonce_attempts{0};
  // True when this build pays a fee for the coin being mined; without it no window ever opens.
  std::atomic<bool> devfee_enabled{false};
  // Set while a XELIS solo fee window runs on the node connection (the time-window scheduler
  // opens and closes it; without the scheduler it stays clear).
  std::atomic<uint8_t> solo_fee_window_open{0};
  // Set by other threads to make the fee connection start over; cleared by the fee thread.
  std::atomic<uint8_t> fee_reconnect{0};

  // Latest user job (restored at window end) and latest fee job (copied in at window start): the
  // user connection thread refreshes saved_user_work on every new user job, the fee connection
  // thread refreshes devfee_work.
  work saved_user_work GUARDED_BY(current_work_lock);
  work devfee_work GUARDED_BY(current_work_lock);

  // Window length after which a Hoosat window is pushed towards its end by credited shares (1800 s;
  // settable so tests need not wait half an hour).
  std::atomic<int64_t> devfee_window_limit_seconds{1800};
  // Milliseconds the PEPEPOW window start waits between polls for a fee job, and polls before it
  // asks the fee connection to reconnect. Settable so tests need not wait a minute.
  std::atomic<int> devfee_job_poll_ms{500};
  std::atomic<int> devfee_job_polls_before_reconnect{120};
};
extern fee_state fee_shared;

// Puts every field back to its start-up value (tests; never while threads run).
void fee_state_reset();

inline bool solo_fee_window_running() {
  return fee_shared.solo_fee_window_open.load(std::memory_order_relaxed) != 0;
}

// No window before this many accepted user shares.
constexpr uint64_t devfee_min_user_shares = 50;

// Fee share of accepted shares: 1.5 %, or 4.995 % with strong-FP64 GPUs.
double devfee_share_target(bool increase);

// What one pass of the window decision asks for.
enum class fee_action {
  none,              // nothing to do
  pepepow_start,     // open a PEPEPOW window (waits for a fee job)
  pepepow_end,       // close a PEPEPOW window
  pepepow_continue,  // PEPEPOW window stays open (log only)
  generic_start,     // open a Hoosat or XELIS window
  generic_end,       // close a Hoosat or XELIS window
  generic_continue,  // Hoosat or XELIS window stays open (log only)
};

struct fee_decision_input {
  uint64_t user = 0;    // user_shares
  uint64_t devfee = 0;  // devfee_shares
  bool window_active = false;
  bool hoosat = false;  // opt_vek
  bool pepepow = false;
  bool xelis = false;
  bool testnet = false;
  bool nonce_mode = false;  // fee_switch_mode clear
  bool increase = false;    // devfee_increase
};

struct fee_decision {
  fee_action action = fee_action::none;
  double ratio = 0;  // devfee / (user + devfee), 0 when not computed
};

// The window decision as a plain function of the counters and flags.
fee_decision devfee_decide(const fee_decision_input& in);

// True when a running Hoosat window has reached its time limit at `now`.
bool devfee_window_expired(bool hoosat, bool window_active, int64_t window_start, int64_t now,
                           int64_t limit_seconds);

// Whether an accepted share counts for the fee: a window was running when the verdict came, or, in
// Hoosat nonce mode, the verdict came on the fee connection.
bool devfee_share_is_fee(bool window_active, bool hoosat_nonce_mode, bool from_fee_connection);

// Credits one accepted share to the right counter (called by the share-result handler).
void devfee_credit_accepted_share(bool from_fee_connection);

// GPU listing reports each selected GPU's FP64 ratio (1/N of single precision); N <= 31 marks a
// data-centre GPU and raises the share target once. cpu_threads_too: CPU threads mine beside the
// GPUs (they keep the 1.5 % nonce split). Returns true when this call raised the target.
bool devfee_note_gpu_fp64(int fp64_ratio, bool cpu_threads_too);

// Runs the window decision on the live counters and switches the shared work when it says so.
void devfee_switch_check();

// Empties current_work so that miners wait for the first fee job.
void devfee_idle_current_work();

// Time-limit step of the Hoosat fee loop: credits one fee share and re-runs the decision when the
// running window is older than the limit.
void devfee_time_limit_check();

// Copies src into current_work (the caller holds current_work_lock).
void devfee_copy_work(const work& src) REQUIRES(current_work_lock);

