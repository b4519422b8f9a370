// User-Stratum thread: connect with retries and failover, read lines, build work from new jobs.
#include "net/user_stratum.h"
#include "net/connection_events.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "net/failover.h"
#include "net/gen_work.h"
#include "net/pool_text.h"
#include "net/resolver.h"
#include "net/session.h"
#include "net/stratum_ctx.h"
#include "net/submit_format.h"
#include "net/transport.h"
#include "net/work.h"
#include "net/workio.h"

int htn_job_count = 0;
int last_block_height = 0;

namespace {
void sleep_ms(int ms) {
  for (int waited = 0; waited < ms && keep_running.load(); waited += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, ms - waited)));
}

void empty_current_work() {
  {
    mutex_lock guard(current_work_lock);
    work_clear(current_work);
    current_work_time = 0;
  }
  set_all_restart_flags();
}

const char* algo_display_name() {
  if (settings.pepepow_mode) return "PepePOW HoohashV110";
  return modes.algo_index == algo_index_xelisv3 ? "xelisv3" : "hoohashv110";
}

std::string url_without_scheme(const std::string& url) {
  const size_t at = url.find("://");
  return at == std::string::npos ? url : url.substr(at + 3);
}

// The thread's own view of which user job was last turned into work (reset with the session), and
// of how the sessions before the next connect ended.
struct user_job_state {
  std::string last_job_id;
  bool had_session = false;
  bool ended_by_pool = false;  // the pool closed it, went silent or redirected us
  uint64_t verdicts_at_start = 0;
  std::chrono::steady_clock::time_point session_start{};
  int quiet_sessions = 0;  // sessions in a row that ended without a share verdict
};

// A session that lasted this long was working, even without a share: the backoff starts again.
constexpr auto long_session = std::chrono::minutes(5);
constexpr int max_backoff_factor = 8;

// A pool that lets us in and then closes (or redirects us back to itself) must not be reconnected
// in a storm: after a session that ended without a share verdict, wait --retry-pause seconds,
// doubled for each such session in a row up to eight times.
// Moves of our own (a flip for starvation or rejects, the way back to the primary) wait for nothing.
void pause_after_quiet_session(user_job_state& jobs) {
  const bool counts = jobs.had_session && jobs.ended_by_pool;
  jobs.had_session = false;
  jobs.ended_by_pool = false;
  if (!counts) return;
  if (stratum.verdicts_counted.load() != jobs.verdicts_at_start) {
    jobs.quiet_sessions = 0;
    return;
  }
  if (std::chrono::steady_clock::now() - jobs.session_start >= long_session) jobs.quiet_sessions = 0;
  const int factor = 1 << std::min(jobs.quiet_sessions, 3);
  jobs.quiet_sessions++;
  const int seconds = settings.retry_pause * std::min(factor, max_backoff_factor);
  if (seconds <= 0) return;
  if (!settings.benchmark_mode) log_printf(LOG_ERR, "...retry after %d seconds", seconds);
  sleep_ms(seconds * 1000);
  primary_probe_postpone(seconds);
}

// A flip asked for a connection to pool_url: the next connect goes there, and once it is made the
// request is done (acting on it again would drop the new connection and open a second one).
void take_requested_url() {
  if (!reconnect_requested.exchange(false)) return;
  stratum.url = pool_url_get();
}

bool connect_with_retries(user_job_state& jobs) {
  int failures = 0;
  while (keep_running.load()) {
    {
      mutex_lock guard(current_work_lock);
      current_work_time = 0;
    }
    set_all_restart_flags();
    take_requested_url();
    if (stratum_connect(&stratum, stratum.url) && stratum_subscribe(&stratum, settings.user) &&
        stratum_authorize(&stratum, settings.user, settings.pass)) {
      jobs.had_session = true;
      jobs.verdicts_at_start = stratum.verdicts_counted.load();
      jobs.session_start = std::chrono::steady_clock::now();
      return true;
    }
    stratum_disconnect(&stratum);
    jobs.last_job_id.clear();
    if (settings.retries >= 0) {
      if (failures >= settings.retries) {
        log_printf(LOG_ERR, "...terminating workio thread");
        workio_give_up();
        return false;
      }
      failures++;
    }
    if (!settings.benchmark_mode) log_printf(LOG_ERR, "...retry after %d seconds", settings.retry_pause);
    stratum_flip("not connected");
    stratum.url = pool_url_get();
    reconnect_requested = false;  // the next attempt goes to pool_url already
    sleep_ms(settings.retry_pause * 1000);
  }
  return false;
}

void log_htn_job_count(const std::string& job_id, bool nonce_mode) {
  if (++htn_job_count % 50 != 0) return;
  if (nonce_mode) {
    const fee_counters counts = current_fee_counters();
    const double user = static_cast<double>(counts.user_attempts);
    const double fee = static_cast<double>(counts.devfee_attempts);
    const double percent = (user + fee) > 0 ? 100.0 * fee / (user + fee) : 0;
    if (backup_active.load())
      log_printf(LOG_INFO,
                 "\33[22;35mGot 50 more HooHash jobs (BACKUP STRATUM ACTIVE), latest id: %s \33[38;5;214m "
                 "(DevFee %.2f%%) of hashrate",
                 job_id.c_str(), percent);
    else
      log_printf(LOG_INFO, "\33[35mGot 50 more HooHash jobs, latest id: %s \33[38;5;214m (DevFee %.2f%% of hashrate)",
                 job_id.c_str(), percent);
  } else if (backup_active.load()) {
    log_printf(LOG_INFO, "\33[22;35mGot 50 more HooHash jobs (BACKUP STRATUM ACTIVE), lastest id: %s", job_id.c_str());
  } else {
    log_printf(LOG_INFO, "\33[35mGot 50 more HooHash jobs, lastest id: %s", job_id.c_str());
  }
}

void take_htn_job(user_job_state& jobs) {
  std::string job_id;
  {
    mutex_lock guard(stratum.work_lock);
    if (!stratum.vek_job_ready) return;
    job_id.assign(stratum.vek_job_id, strnlen(stratum.vek_job_id, sizeof stratum.vek_job_id));
  }
  if (job_id.empty() || job_id == jobs.last_job_id) return;
  // Remembered even when refused, so a bad job is reported once and the miners keep the last good work.
  jobs.last_job_id = job_id;
  const bool window = fee_window_active.load() != 0;
  bool built;
  {
    mutex_lock guard(current_work_lock);
    built = stratum_gen_work(&stratum, stratum.work);
    if (built) {
      stratum.work.is_devfee = 0;
      report_user_job_saved(stratum.work);
      if (!window) {
        // Also in nonce mode, so that starvation is measured against the user's jobs.
        current_work = stratum.work;
        current_work.nonce_base = nonce_rng_next();
        current_work_time = time(nullptr);
      }
    }
  }
  if (!built) return;
  if (!settings.fee_switch_mode) {
    report_nonce_mode_user_job(stratum.work);
    set_all_restart_flags();
    log_htn_job_count(job_id, true);
    return;
  }
  if (window) return;  // the fee window's end restores the saved user work
  set_all_restart_flags();
  log_htn_job_count(job_id, false);
  report_periodic();
}

void take_generic_job(user_job_state& jobs) {
  std::string job_id;
  bool clean;
  int height;
  {
    mutex_lock guard(stratum.work_lock);
    job_id = stratum.job.job_id;
    clean = stratum.job.clean;
    height = stratum.block_height;
  }
  if (job_id.empty() || job_id == jobs.last_job_id) return;
  jobs.last_job_id = job_id;
  bool built;
  {
    mutex_lock guard(current_work_lock);
    built = stratum_gen_work(&stratum, stratum.work);
    if (built) report_user_job_saved(stratum.work);
  }
  if (!built) return;
  if (settings.opt_debug) log_printf(LOG_INFO, "\33[35mUpdated stratum.work: %s", pool_text(job_id).c_str());
  if (!fee_window_active.load()) {
    std::string current_id;
    {
      mutex_lock guard(current_work_lock);
      built = stratum_gen_work(&stratum, current_work);
      current_work.is_devfee = 0;
      if (built) current_work_time = time(nullptr);
      current_id = current_work.job_id;
    }
    if (settings.pepepow_mode) log_printf(LOG_INFO, "\33[35mGot new PEPEPOW job: %s", pool_text(current_id).c_str());
    if (modes.xel_mode) log_printf(LOG_INFO, "\33[35mGot new XEL job: %s", pool_text(current_id).c_str());
    set_all_restart_flags();
  }
  if (clean || !modes.xel_mode) {
    if (!settings.opt_quiet && height != last_block_height) {
      last_block_height = height;
      if (net_diff.load() > 0)
        log_printf(LOG_HIGHLIGHT, "%s block %d", algo_display_name(), height);
      else
        log_printf(LOG_HIGHLIGHT, "%s %s block %d", url_without_scheme(settings.primary_url).c_str(),
                   algo_display_name(), height);
    }
    set_all_restart_flags();
  }
}

void handle_reconnect_request(user_job_state& jobs) {
  stratum_disconnect(&stratum);
  jobs.last_job_id.clear();
  const std::string target = pool_url_get();
  if (stratum.url == target) {
    if (!settings.opt_quiet && settings.opt_debug) log_printf(LOG_DEBUG, "User Stratum connection reset");
  } else {
    stratum.url = target;
    log_printf(LOG_INFO, "\33[22;32mUser Stratum Connection changed to %s", target.c_str());
  }
  empty_current_work();
  reconnect_requested = false;
}

void interrupted(user_job_state& jobs) {
  jobs.ended_by_pool = true;
  stratum_disconnect(&stratum);
  jobs.last_job_id.clear();
  stratum_flip("interrupted");
  log_printf(LOG_ERR, "User Stratum connection interrupted");
}

void scaling_ticks(std::chrono::steady_clock::time_point& last_tick) {
  report_periodic();
  const auto now = std::chrono::steady_clock::now();
  if (now - last_tick >= std::chrono::seconds(30)) {
    report_periodic();
    last_tick = now;
  }
}

// One received line, or false on a time-out or a lost connection.
bool receive_one(void) {
  if (!stratum_line_buffered(&stratum)) {
    const int timeout_ms = settings.timeout > 0 ? settings.timeout * 1000 : 360000;
    if (!stratum_wait_readable(&stratum, timeout_ms)) {
      log_printf(LOG_ERR, "User Stratum connection timeout");
      return false;
    }
  }
  std::optional<std::string> line = stratum_recv_line(&stratum);
  if (!line) return false;
  if (!stratum_handle_method(&stratum, *line)) stratum_handle_response(&stratum, line->c_str());
  return true;
}
}  // namespace

void user_stratum_thread(thread_info* thr) {
  pthread_setname_np(pthread_self(), "User-Stratum");
  std::unique_ptr<std::string> first(static_cast<std::string*>(queue_pop(thr->queue)));
  if (!first || first->empty()) return;
  stratum.url = *first;
  {
    mutex_lock guard(failover_lock);
    if (pool_url.empty()) pool_url = *first;
  }
  const size_t scheme = stratum.url.find("stratum+tcp://");
  if (scheme != std::string::npos) {
    const std::string rest = stratum.url.substr(scheme + 14);
    const std::string host = rest.substr(0, rest.find(':'));
    if (host.size() < 256) {
      if (auto address = resolve_host(host); address && settings.opt_debug)
        log_printf(LOG_DEBUG, "Custom DNS: %s resolved to %s", host.c_str(), address->c_str());
    }
  }
  log_printf(LOG_INFO, "\33[22;36mStarting User Stratum on %s", stratum.url.c_str());
  user_job_state jobs;
  auto last_tick = std::chrono::steady_clock::now();
  while (keep_running.load()) {
    scaling_ticks(last_tick);
    if (backup_active.load()) primary_probe();
    if (reconnect_requested.load()) handle_reconnect_request(jobs);
    if (!stratum.curl) {
      // Whoever closed the connection (a reconnect request from the pool included), the next
      // session numbers its jobs afresh.
      jobs.last_job_id.clear();
      pause_after_quiet_session(jobs);
      if (!keep_running.load()) break;
      if (!connect_with_retries(jobs)) return;
    }
    if (!keep_running.load()) break;
    if ((settings.opt_vek || modes.xel_mode) && !fee_connected.load()) {
      sleep_ms(2000);
    } else if (work_dialect_htn()) {
      take_htn_job(jobs);
    } else {
      take_generic_job(jobs);
    }
    if (fee_window_active.load()) sleep_ms(15);
    check_job_starvation();
    if (!receive_one()) interrupted(jobs);
    else if (!stratum.curl) jobs.ended_by_pool = true;  // the pool asked us to reconnect
  }
}

bool start_user_stratum_thread() {
  work_register_session_hooks();
  if (!settings.want_stratum) return true;
  thread_info* slot = &thr_info[slot_user_stratum(thread_count)];
  if (!slot->queue && !slot_create_queue(slot)) return false;
  if (start_thread(slot, user_stratum_thread) != 0) {
    log_printf(LOG_ERR, "stratum thread create failed");
    return false;
  }
  if (settings.have_stratum) {
    pool_url_set(settings.primary_url);
    auto url = std::make_unique<std::string>(settings.primary_url);
    if (queue_push(slot->queue, url.get())) url.release();
  }
  if (settings.opt_debug) log_printf(LOG_INFO, "MAIN stratum thread started");
  return true;
}

void work_register_session_hooks() {
  static std::once_flag once;
  std::call_once(once, [] { stratum_add_reset_hook([](stratum_ctx* ctx) { work_forget_session(ctx); }); });
}
