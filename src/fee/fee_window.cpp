// The fee window: share counters, the start/end decision and the swap of current_work.
#include "fee/fee_window.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "fee/fee_connect.h"
#include "fee/fee_threads.h"
#include "fee/fee_jobs.h"
#include "net/work.h"

fee_state fee_shared;

void fee_state_reset() {
  fee_state& f = fee_shared;
  const fee_state fresh_values;  // the member initialisers, read one by one below
  f.user_shares = fresh_values.user_shares.load();
  f.devfee_shares = fresh_values.devfee_shares.load();
  f.devfee_time_credits = fresh_values.devfee_time_credits.load();
  f.devfee_window_start = fresh_values.devfee_window_start.load();
  f.devfee_increase = fresh_values.devfee_increase.load();
  f.datacentre_gpu = fresh_values.datacentre_gpu.load();
  f.user_nonce_attempts = fresh_values.user_nonce_attempts.load();
  f.devfee_nonce_attempts = fresh_values.devfee_nonce_attempts.load();
  f.devfee_enabled = fresh_values.devfee_enabled.load();
  f.solo_fee_window_open = fresh_values.solo_fee_window_open.load();
  f.fee_reconnect = fresh_values.fee_reconnect.load();
  f.devfee_window_limit_seconds = fresh_values.devfee_window_limit_seconds.load();
  f.devfee_job_poll_ms = fresh_values.devfee_job_poll_ms.load();
  f.devfee_job_polls_before_reconnect = fresh_values.devfee_job_polls_before_reconnect.load();
  mutex_lock guard(current_work_lock);
  work_clear(f.saved_user_work);
  work_clear(f.devfee_work);
}

namespace {

// Two share events may run the check at once (a result on each connection); one pass at a time
// keeps a window from being opened or closed twice. A pass that finds another running skips:
// the next share event decides again, and blocking here could stall the fee connection thread
// that the running pass may be waiting on.
std::mutex switch_check_lock;

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

// True once the fee connection holds a job; false when the caller must not wait for it.
bool pepepow_wait_for_fee_job() {
  if (devfee_job_present_pepepow()) return true;
  log_printf(LOG_WARNING,
             "\33[38;5;214mNo DevFee job available yet; idling until DevFee job arrives.");
  devfee_idle_current_work();
  // On the fee connection thread the job could never arrive while it waits here: the window
  // opens idle instead and that thread installs the first fee job when it comes.
  if (fee_on_connection_thread()) return false;
  int polls = 0;
  while (!devfee_job_present_pepepow() && keep_running.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fee_shared.devfee_job_poll_ms.load()));
    if (++polls >= fee_shared.devfee_job_polls_before_reconnect.load()) {
      log_printf(LOG_ERR, "DevFee job timeout! Forcing Stratum reconnect...");
      fee_shared.fee_reconnect.store(1, std::memory_order_relaxed);
      polls = 0;
    }
  }
  log_printf(LOG_WARNING, "\33[38;5;214mDevFee Job arrived, contiuing....");
  return true;
}

void pepepow_start(double ratio) {
  const bool job_present = pepepow_wait_for_fee_job();
  fee_window_active.store(1, std::memory_order_relaxed);
  fee_shared.devfee_window_start.store(now_seconds());
  std::string job = devfee_job_id_pepepow();
  log_printf(LOG_INFO,
             "\33[38;5;214mSwitching to PEPEPOW DEVFEE mining. (%.4f%% devfee so far) devfee "
             "job_id=%s",
             ratio * 100.0, job.empty() ? "NULL" : job.c_str());
  if (!job_present) return;  // miners idle; the fee thread installs the first job
  {
    mutex_lock guard(current_work_lock);
    devfee_copy_work(fee_shared.devfee_work);
    current_work.data[19] =
        static_cast<uint32_t>(static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(rand()));
    current_work.is_devfee = 1;
  }
  set_all_restart_flags();
}

void pepepow_end(double ratio) {
  fee_window_active.store(0, std::memory_order_relaxed);
  log_printf(LOG_INFO, "\33[38;5;214mDEVFEE mining ends.... (%.4f%% devfee)", ratio * 100.0);
  {
    mutex_lock guard(current_work_lock);
    devfee_copy_work(fee_shared.saved_user_work);
    current_work.data[19] = static_cast<uint32_t>(nonce_rng_next());
    current_work.is_devfee = 0;
  }
  fee_window_active.store(0, std::memory_order_relaxed);
  set_all_restart_flags();
}

void generic_start(double ratio) {
  fee_window_active.store(1, std::memory_order_relaxed);
  fee_shared.devfee_window_start.store(now_seconds());
  bool present;
  if (settings.opt_vek) {
    std::string job;
    {
      mutex_lock guard(current_work_lock);
      job = fee_shared.devfee_work.vek_job_id;
    }
    log_printf(LOG_INFO,
               "\33[33mSwitching to DEVFEE mining. (%.4f%% devfee so far) devfee job_id=%s",
               ratio * 100.0, job.empty() ? "NULL" : job.c_str());
    present = devfee_job_present_hoosat();
  } else {
    log_printf(LOG_INFO, "\33[33mSwitching to DEVFEE mining. (%.4f%% devfee so far) ",
               ratio * 100.0);
    if (settings.pepepow_mode) {
      present = devfee_job_present_pepepow();
    } else {
      mutex_lock guard(current_work_lock);
      present = !fee_shared.devfee_work.job_id.empty();
    }
  }
  if (!present) {
    // The window stays open; the fee thread installs the first fee job when it comes.
    log_printf(LOG_WARNING,
               "\33[38;5;214mNo DevFee job available yet; idling until DevFee job arrives.");
    devfee_idle_current_work();
    return;
  }
  {
    mutex_lock guard(current_work_lock);
    devfee_copy_work(fee_shared.devfee_work);
    current_work.is_devfee = 1;
  }
  set_all_restart_flags();
}

void generic_end(double ratio) {
  fee_window_active.store(0, std::memory_order_relaxed);
  log_printf(LOG_INFO, "\33[33mDEVFEE mining ends.... (%.4f%% devfee)", ratio * 100.0);
  {
    mutex_lock guard(current_work_lock);
    devfee_copy_work(fee_shared.saved_user_work);
    current_work.is_devfee = 0;
  }
  fee_window_active.store(0, std::memory_order_relaxed);
  set_all_restart_flags();
}

}  // namespace

double devfee_share_target(bool increase) { return increase ? 0.04995 : 0.015; }

fee_decision devfee_decide(const fee_decision_input& in) {
  fee_decision out;
  if (in.hoosat && in.nonce_mode) return out;
  uint64_t total = in.user + in.devfee;
  if (total == 0 || in.user < devfee_min_user_shares) return out;
  out.ratio = static_cast<double>(in.devfee) / static_cast<double>(total);
  const double target = devfee_share_target(in.increase);
  const bool reached = out.ratio >= target;
  if (in.pepepow) {
    if (in.window_active) {
      out.action = reached ? fee_action::pepepow_end : fee_action::pepepow_continue;
      return out;
    }
    if (!reached) {
      out.action = fee_action::pepepow_start;
      return out;
    }
  }
  if (!in.hoosat && !in.xelis) return out;
  if (in.window_active)
    out.action = reached ? fee_action::generic_end : fee_action::generic_continue;
  else if (!reached && !in.testnet)
    out.action = fee_action::generic_start;
  return out;
}

bool devfee_window_expired(bool hoosat, bool window_active, int64_t window_start, int64_t now,
                           int64_t limit_seconds) {
  if (!hoosat || !window_active || window_start <= 0) return false;
  return static_cast<int32_t>(now - window_start) >= limit_seconds;
}

bool devfee_share_is_fee(bool window_active, bool hoosat_nonce_mode, bool from_fee_connection) {
  // A verdict is credited to the connection it came on: a fee share accepted just after its
  // window ended is still the fee's, and a user share accepted just after a window began is
  // still the user's. The window flag alone would misfile both.
  (void)window_active;
  (void)hoosat_nonce_mode;
  return from_fee_connection;
}

void devfee_credit_accepted_share(bool from_fee_connection) {
  bool nonce_mode = settings.opt_vek && !settings.fee_switch_mode;
  if (devfee_share_is_fee(fee_window_active.load(std::memory_order_relaxed), nonce_mode,
                          from_fee_connection))
    fee_shared.devfee_shares.fetch_add(1);
  else
    fee_shared.user_shares.fetch_add(1);
}

bool devfee_note_gpu_fp64(int fp64_ratio, bool cpu_threads_too) {
  if (fp64_ratio <= 0 || fp64_ratio > 31) return false;
  fee_shared.datacentre_gpu.store(1, std::memory_order_relaxed);
  log_printf(LOG_INFO, "\33[32mThis card has GREAT FP64 performance, expect good hashrate :)");
  if (fee_shared.devfee_increase.exchange(1) != 0) return false;
  if (!fee_configured_for_coin()) return true;  // no fee in this build: no increase to announce
  if (cpu_threads_too)
    log_printf(
        LOG_INFO,
        "\33[38;5;214mWith great power, comes great responsibility: DevFee increase to 5.0%% for "
        "GPU only - CPUs 1.5%% nonce mode");
  else
    log_printf(
        LOG_INFO,
        "\33[38;5;214mWith great power, comes great responsibility: DevFee increase to 5.0%%");
  return true;
}

void devfee_switch_check() {
  if (!fee_shared.devfee_enabled.load(std::memory_order_relaxed)) return;
  std::unique_lock<std::mutex> guard(switch_check_lock, std::try_to_lock);
  if (!guard.owns_lock()) return;
  fee_decision_input in;
  in.user = fee_shared.user_shares.load();
  in.devfee = fee_shared.devfee_shares.load();
  in.window_active = fee_window_active.load(std::memory_order_relaxed) != 0;
  in.hoosat = settings.opt_vek;
  in.pepepow = settings.pepepow_mode;
  in.xelis = modes.xel_mode;
  in.testnet = settings.testnet_mode;
  in.nonce_mode = !settings.fee_switch_mode;
  in.increase = fee_shared.devfee_increase.load(std::memory_order_relaxed) != 0;
  fee_decision d = devfee_decide(in);
  switch (d.action) {
    case fee_action::none:
      break;
    case fee_action::pepepow_start:
      pepepow_start(d.ratio);
      break;
    case fee_action::pepepow_end:
      pepepow_end(d.ratio);
      break;
    case fee_action::pepepow_continue:
      log_printf(LOG_INFO, "\33[38;5;214mDEVFEE mining continues.... (%.4f%% devfee)",
                 d.ratio * 100.0);
      break;
    case fee_action::generic_start:
      generic_start(d.ratio);
      break;
    case fee_action::generic_end:
      generic_end(d.ratio);
      break;
    case fee_action::generic_continue:
      log_printf(LOG_INFO, "\33[33mDEVFEE mining continues.... (%.4f%% devfee)", d.ratio * 100.0);
      break;
  }
}

void devfee_idle_current_work() {
  {
    mutex_lock guard(current_work_lock);
    work_clear(current_work);
    current_work.is_devfee = 1;
    current_work_time = 0;
  }
  set_all_restart_flags();
}

void devfee_time_limit_check() {
  if (!devfee_window_expired(settings.opt_vek, fee_window_active.load(std::memory_order_relaxed),
                             fee_shared.devfee_window_start.load(), now_seconds(),
                             fee_shared.devfee_window_limit_seconds.load()))
    return;
  log_printf(LOG_INFO, "\33[01;31mDEVFEE time limit reached, switching back to user mining.");
  fee_shared.devfee_shares.fetch_add(1);
  fee_shared.devfee_time_credits.fetch_add(1);
  devfee_switch_check();
}

void devfee_copy_work(const work& src) { current_work = src; }
