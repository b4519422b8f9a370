// Fee connection steps: start-up attempts with their fatal end, the reconnect loop, and receiving.
#include "fee/fee_connect.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "net/session.h"
#include "net/transport.h"
#include "net/work.h"

namespace {

// Seconds of the last line received on the fee connection (for the stratum time-out).
time_t last_fee_data = 0;

void stop_workio() {
  if (!thr_info) return;
  thread_queue* q = thr_info[slot_workio(thread_count)].queue;
  if (q) queue_push(q, nullptr);
}

}  // namespace

void fee_sleep_seconds(int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (keep_running.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool fee_connect_once(const std::string& url, const std::string& identity) {
  devfee_ctx.url = url;
  bool ok = stratum_connect(&devfee_ctx, url) && stratum_subscribe(&devfee_ctx, identity) &&
            stratum_authorize(&devfee_ctx, identity, settings.pass);
  if (ok) last_fee_data = time(nullptr);
  return ok;
}

bool fee_connection_up() {
  mutex_lock guard(devfee_ctx.sock_lock);
  return devfee_ctx.curl != nullptr || devfee_ctx.sock >= 0;
}

void fee_startup_connect(std::string url, const std::string& identity,
                         const std::function<std::optional<std::string>()>& choose_url) {
  for (int attempt = 1;; attempt++) {
    log_printf(LOG_INFO, "Trying to connect to DevFee stratum ... (attempt %d/%d)", attempt,
               fee_startup_attempts);
    if (fee_connect_once(url, identity)) break;
    log_printf(LOG_ERR, "FATAL: Could not connect to DevFee stratum at startup (attempt %d/%d)",
               attempt, fee_startup_attempts);
    stratum_disconnect(&devfee_ctx);
    if (attempt >= fee_startup_attempts) {
      log_printf(LOG_ERR, "DevFee stratum connection required! Exiting miner.");
      cleanup_and_exit(fee_startup_exit_status);
    }
    fee_sleep_seconds(1);
    if (choose_url)
      if (std::optional<std::string> next = choose_url()) url = *next;
  }
  log_printf(LOG_INFO, "\33[32mDevFee Stratum all good!");
  fee_connected.store(1, std::memory_order_relaxed);
}

namespace {
thread_local bool fee_connection_thread = false;
}  // namespace

void fee_mark_connection_thread() { fee_connection_thread = true; }
bool fee_on_connection_thread() { return fee_connection_thread; }

bool fee_reconnect_loop(const std::function<std::string()>& url_for_attempt,
                        const std::string& identity, bool restart_miners,
                        const std::function<void()>& between_attempts) {
  int failures = 0;
  while (keep_running.load(std::memory_order_relaxed)) {
    {
      mutex_lock guard(current_work_lock);
      current_work_time = 0;
    }
    if (restart_miners) set_all_restart_flags();
    if (fee_connect_once(url_for_attempt(), identity)) return true;
    stratum_disconnect(&devfee_ctx);
    if (settings.retries >= 0 && failures >= settings.retries) {
      log_printf(LOG_ERR, "...terminating workio thread");
      stop_workio();
      return false;
    }
    failures++;
    log_printf(LOG_ERR, "...retry after %d seconds", settings.retry_pause);
    fee_sleep_seconds(settings.retry_pause);
    if (between_attempts) between_attempts();
  }
  return false;
}

fee_pass fee_receive_pass(const char* timeout_message, const char* interrupted_message) {
  if (!stratum_line_buffered(&devfee_ctx) && !stratum_wait_readable(&devfee_ctx, 1000)) {
    // Short waits keep the keep-alives, the window time limit and reconnect requests timely.
    if (time(nullptr) - last_fee_data < settings.timeout) return fee_pass::idle;
    log_printf(LOG_ERR, "%s", timeout_message);
    stratum_disconnect(&devfee_ctx);
    log_printf(LOG_ERR, "%s", interrupted_message);
    return fee_pass::timed_out;
  }
  std::optional<std::string> line = stratum_recv_line(&devfee_ctx);
  if (!line) {
    stratum_disconnect(&devfee_ctx);
    log_printf(LOG_ERR, "%s", interrupted_message);
    return fee_pass::interrupted;
  }
  last_fee_data = time(nullptr);
  if (!stratum_handle_method(&devfee_ctx, *line))
    stratum_handle_response(&devfee_ctx, line->c_str());
  return fee_pass::line;
}
