// The scheduler thread of the time-based fee windows (XELIS pool and solo mining).
#include "fee/fee_scheduler.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "fee/fee_connect.h"
#include "fee/fee_jobs.h"
#include "fee/fee_window.h"
#include "net/stratum_ctx.h"
#include "net/work.h"
#include "net/xelis_node.h"

namespace {

// Each pass sleeps in 100 ms steps, so a stop request is noticed within a tenth of a second rather
// than after the whole pass.
constexpr int pass_seconds = 2;
// How long a window start waits for the fee connection thread to bring the connection up.
constexpr int connect_wait_ms = 20000;

// Set by start_fee_scheduler. The thread loop also ends when it is cleared.
std::atomic<bool> scheduler_started{false};
// Written only by start_fee_scheduler before the thread exists. Each scheduling works on its own
// copy.
fee_window_flags flags;

// Test knob, beside DEVFEE_SOLO_TEST=1: VEK_TEST_SOLO_WINDOW="LEAD,LENGTH" (seconds, 1 to 3600
// each) moves the test-mode window to LEAD seconds after each scheduling and fixes its length,
// so tests need not wait minutes. Malformed values are ignored.
void read_test_window(fee_window_flags& f) {
  const char* text = getenv("VEK_TEST_SOLO_WINDOW");
  if (!text || strlen(text) > 16) return;
  char* end = nullptr;
  const long lead = strtol(text, &end, 10);
  if (end == text || *end != ',') return;
  const char* second = end + 1;
  const long length = strtol(second, &end, 10);
  // "30,10" gives a lead of 30 and a length of 10. Both "30" and "30,10x" are refused, because the
  // first number must end on ',' and the second on the terminator.
  if (end == second || *end || lead < 1 || lead > 3600 || length < 1 || length > 3600) return;
  f.test_lead_s = lead;
  f.test_length_s = length;
}

bool solo_mining() { return settings.xel_ws_solo && !settings.have_stratum; }

// The scheduler's private random state (rand_r), seeded on first use.
uint32_t draw() {
  // The seed mixes the thread id with the start time, and being thread_local it is private to the
  // scheduler thread, its only caller.
  thread_local unsigned seed =
      static_cast<unsigned>((static_cast<unsigned long>(pthread_self()) << 16) ^
                            static_cast<unsigned long>(time(nullptr)));
  return static_cast<uint32_t>(rand_r(&seed));
}

fee_time_window schedule(int64_t t) {
  fee_window_flags f = flags;
  // Read again at every scheduling, so a data-centre GPU noticed after start-up lengthens the
  // windows that follow.
  f.datacentre = fee_shared.datacentre_gpu.load() != 0;
  fee_window_draws d;
  d.length = draw();
  d.offset = draw();
  d.next_offset = draw();
  const fee_time_window w = fee_window_schedule(t, fee_local_hour_start(t), d, f);
  if (f.test_mode)
    log_printf(LOG_INFO, "XEL DEVFEE: Early window scheduled at %ld (in %ld seconds)",
               static_cast<long>(w.start), static_cast<long>(w.start - t));
  return w;
}

// Checks every 100 ms. Returns false on shutdown or after 20 s without a connection.
bool wait_for_fee_connection() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(connect_wait_ms);
  while (!fee_connection_up()) {
    if (!keep_running.load() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Undoes what enter_window set, so both the miners and the solo fee connection go back to the user
// side.
void give_up_window() {
  fee_window_active.store(0);
  fee_shared.solo_fee_window_open.store(0);
  solo_mode_set(solo_side::primary);
  log_printf(LOG_WARNING, "Failed to enter devfee mode, will retry in next hour");
}

// Enters a window; false when the fee connection could not be had.
bool enter_window(const fee_time_window& w) {
  log_printf(LOG_INFO, "\33[38;5;214m==> Entering DEVFEE window");
  fee_window_active.store(1);
  solo_mode_set(solo_side::fee);
  // In solo mining the fee connection thread connects only while this flag is set.
  if (solo_mining()) fee_shared.solo_fee_window_open.store(1);
  if (!fee_connection_up()) {
    log_printf(LOG_INFO, "Connecting to devfee stratum...");
    if (!wait_for_fee_connection()) {
      log_printf(LOG_ERR, "DEVFEE: Failed to connect to devfee stratum");
      give_up_window();
      return false;
    }
    log_printf(LOG_INFO, "\33[32mDEVFEE: Connected to devfee stratum");
  }
  std::string job;
  // Only a job already held by the fee connection becomes current work. job stays empty when there
  // is none or stratum_gen_work fails, and the miners then idle until it arrives.
  if (devfee_job_present_pepepow()) {
    mutex_lock guard(current_work_lock);
    if (stratum_gen_work(&devfee_ctx, current_work)) {
      current_work.is_devfee = 1;
      current_work_time = time(nullptr);
      job = current_work.job_id;
    }
  }
  if (!job.empty()) {
    log_printf(LOG_INFO, "DEVFEE: Using devfee job %s", job.c_str());
    set_all_restart_flags();
  } else {
    log_printf(LOG_WARNING, "DEVFEE: No job available yet, waiting...");
    devfee_idle_current_work();
  }
  const time_t end = static_cast<time_t>(w.end);
  // asctime_r writes a newline-terminated text of 26 bytes. The default keeps that same ending
  // when localtime_r fails.
  char text[64] = "?\n";
  struct tm local;
  if (localtime_r(&end, &local)) asctime_r(&local, text);
  log_printf(LOG_INFO, "DEVFEE window active until %s", text);
  return true;
}

void leave_window() {
  log_printf(LOG_INFO, "\33[38;5;214m<== Exiting DEVFEE window (returning to user mining)");
  fee_window_active.store(0);
  {
    mutex_lock guard(current_work_lock);
    // The fee job is cleared and the restart flags raised before any user work returns, so miners
    // stop hashing for the fee at once.
    work_clear(current_work);
    current_work_time = 0;
  }
  set_all_restart_flags();
  solo_mode_set(solo_side::primary);
  if (solo_mining()) {
    fee_shared.solo_fee_window_open.store(0);
    // Solo mining keeps no saved pool job, so a fresh block template is requested from the node
    // instead.
    if (xelis_ws_connected() && xelis_ws_request_template())
      log_printf(LOG_INFO, "Solo XEL WS: exit DevFee \xe2\x86\x92 requested fresh template");
    else
      log_printf(LOG_WARNING, "Solo XEL WS: get_block_template failed while exiting DevFee");
    return;
  }
  {
    mutex_lock guard(current_work_lock);
    // Restores the user job recorded by the user_job_saved event while the window ran, then
    // restarts the miners on it.
    devfee_copy_work(fee_shared.saved_user_work);
    current_work.is_devfee = 0;
  }
  log_printf(LOG_INFO, "\33[22;32mResumed user stratum mining after DevFee window");
  set_all_restart_flags();
}

void scheduler_thread() {
  pthread_setname_np(pthread_self(), "FeeScheduler");
  fee_time_window w = schedule(time(nullptr));
  log_printf(LOG_INFO, "XEL devfee scheduler started (fee: %.2f%%)",
             fee_shared.datacentre_gpu.load() ? 2.075 : 1.25);
  while (keep_running.load() && scheduler_started.load()) {
    for (int i = 0; i < pass_seconds * 10 && keep_running.load(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t t = time(nullptr);
    // Whether a window is open is taken from the solo side, not from fee_window_active.
    const bool in_window = solo_mode_get() == solo_side::fee;
    switch (fee_window_decide(t, in_window, w)) {
      case fee_window_step::leave:
        leave_window();
        w = schedule(t);
        break;
      case fee_window_step::enter:
        // schedule(t + 3600) only places a window after t+3600. A failure at 10:20 therefore
        // retries at some moment between 11:20 and 12:59, never within the hour.
        if (!enter_window(w)) w = schedule(t + 3600);
        break;
      case fee_window_step::reschedule:
        w = schedule(t);
        break;
      case fee_window_step::none:
        break;
    }
  }
  log_printf(LOG_INFO, "XEL devfee scheduler stopped");
}

}  // namespace

bool start_fee_scheduler() {
  // exchange makes every call after the first return true without starting a second thread.
  if (scheduler_started.exchange(true)) return true;
  const char* test = getenv("DEVFEE_SOLO_TEST");
  if (test && !strcmp(test, "1")) {
    log_printf(LOG_INFO, "Solo devfee test mode enabled by DEVFEE_SOLO_TEST=1");
    flags.test_mode = true;
    read_test_window(flags);
  }
  try {
    std::thread(scheduler_thread).detach();
  } catch (...) {
    log_printf(LOG_ERR, "Failed to create solo devfee scheduler thread");
    // Cleared so that a later call can try to start the thread again.
    scheduler_started = false;
    return false;
  }
  return true;
}

void start_fee_scheduler_step() {
  // Only XELIS runs time windows. Benchmarks and testnets never pay a fee.
  if (!modes.xel_mode || settings.benchmark_mode || settings.testnet_mode) return;
  if (!fee_shared.devfee_enabled.load()) return;  // no fee in this build: nothing to schedule
  if (settings.xel_ws_solo && !settings.have_stratum) {
    log_printf(LOG_INFO, "Solo WebSocket mode detected, starting time-based devfee scheduler");
    if (!start_fee_scheduler()) log_printf(LOG_WARNING, "Failed to start solo devfee scheduler");
  } else if (settings.have_stratum) {
    log_printf(LOG_INFO, "Pool XEL mining: starting time-based devfee scheduler");
    if (!start_fee_scheduler()) log_printf(LOG_WARNING, "Failed to start devfee scheduler");
  }
}
