// The PEPEPOW fee connection thread: fee jobs, the keep-alive ping and reconnects.
#include <chrono>
#include <ctime>
#include <mutex>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "net/connection_events.h"
#include "fee/fee_config.h"
#include "fee/fee_connect.h"
#include "fee/fee_identity.h"
#include "fee/fee_jobs.h"
#include "fee/fee_threads.h"
#include "fee/fee_window.h"
#include "net/transport.h"
#include "net/work.h"

namespace {

bool pepepow_testnet() { return !settings.user.empty() && settings.user[0] == 'y'; }

std::string pepepow_default_url() {
  const fee_config& c = fee_settings();
  return pepepow_testnet() ? c.url_pepepow_test : c.url_pepepow;
}

void update_fee_job() {
  std::string id = devfee_job_id_pepepow();
  if (id.empty()) return;
  bool installed = false;
  {
    mutex_lock guard(current_work_lock);
    if (current_work.job_id == id) return;
    if (fee_shared.devfee_work.job_id != id) {
      stratum_gen_work(&devfee_ctx, fee_shared.devfee_work);
      if (settings.opt_debug)
        log_printf(LOG_DEBUG, "\33[35mUpdated DevFee stratum.work: %s", fee_shared.devfee_work.job_id.c_str());
    }
    if (fee_window_active.load(std::memory_order_relaxed)) {
      stratum_gen_work(&devfee_ctx, current_work);
      current_work.is_devfee = 1;
      current_work_time = time(nullptr);
      installed = true;
    }
  }
  if (!installed) return;
  log_printf(LOG_INFO, "\33[35mGot new PEPEPOW DEVFEE work job: %s", id.c_str());
  set_all_restart_flags();
}

void send_keepalive() {
  bool sent = stratum_send_line(
      &devfee_ctx,
      "{\"id\":666,\"jsonrpc\":\"2.0\",\"method\":\"keepalived\",\"params\":{\"id\":\"vek-xpu\"}}");
  if (sent && settings.opt_debug)
    log_printf(LOG_DEBUG, "Sent keepalived ping to Pepepow DevFee stratum");
}

}  // namespace

void pepepow_fee_thread(thread_info* thr) {
  fee_mark_connection_thread();
  if (pepepow_testnet()) log_printf(LOG_WARNING, "PEPEPOW TESTNET DevFee Stratum setting");
  const std::string identity = pepepow_fee_identity(settings.user);
  std::string url = pepepow_default_url();
  if (std::optional<std::string> chosen = devfee_select_stratum()) url = *chosen;
  log_printf(LOG_INFO, "\33[22;36mStarting DevFee Stratum ...");
  log_printf(LOG_INFO, "\33[22;36mMining will start after successful connection ...");
  fee_startup_connect(url, identity, devfee_select_stratum);

  const int keepalive_interval = fee_settings().pepepow_keepalive_s;
  auto last_ping = std::chrono::steady_clock::now();
  while (keep_running.load(std::memory_order_relaxed)) {
    report_periodic();
    // A fee job that never comes (window start waits on it) asks for a fresh connection.
    if (fee_shared.fee_reconnect.exchange(0) && fee_connection_up()) stratum_disconnect(&devfee_ctx);
    if (fee_connection_up()) {
      update_fee_job();
      auto now = std::chrono::steady_clock::now();
      if (now - last_ping >= std::chrono::seconds(keepalive_interval)) {
        send_keepalive();
        last_ping = now;
      }
      fee_receive_pass("DevFee Stratum connection timeout",
                       "DevFee Stratum connection interrupted");
      continue;
    }
    std::string next = url;
    auto next_url = [&next]() {
      std::string current = next;
      if (std::optional<std::string> chosen = devfee_select_stratum()) next = *chosen;
      return current;
    };
    if (!fee_reconnect_loop(next_url, identity, true)) break;
    url = next;
  }
  if (thr && thr->queue) queue_freeze(thr->queue);
}
