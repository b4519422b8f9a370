// The XELIS fee connection thread: fee jobs, the mining.pong keep-alive and reconnects.
#include <chrono>
#include <ctime>
#include <mutex>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "fee/fee_config.h"
#include "fee/fee_connect.h"
#include "fee/fee_identity.h"
#include "fee/fee_jobs.h"
#include "fee/fee_threads.h"
#include "fee/fee_window.h"
#include "net/resolver.h"
#include "net/transport.h"
#include "net/work.h"

namespace {

constexpr int xelis_fee_exit_dns = 27;

// Solo mining on a node with no pool: the fee connection is only needed while the node client
// mines for the fee.
bool solo_only() { return settings.xel_ws_solo && !settings.have_stratum; }

bool fee_mining_now() {
  return solo_only() ? solo_fee_window_running()
                     : fee_window_active.load(std::memory_order_relaxed) != 0;
}

void update_fee_job() {
  std::string id = devfee_job_id_pepepow();  // the generic job id carries XELIS jobs too
  if (id.empty()) return;
  bool installed = false;
  {
    mutex_lock guard(current_work_lock);
    if (fee_shared.devfee_work.job_id == id) return;
    stratum_gen_work(&devfee_ctx, fee_shared.devfee_work);
    if (settings.opt_debug)
      log_printf(LOG_DEBUG, "\33[01;35mUpdated devfee_ctx->work: %s", fee_shared.devfee_work.job_id.c_str());
    if (fee_mining_now()) {
      stratum_gen_work(&devfee_ctx, current_work);
      current_work.is_devfee = 1;
      current_work_time = time(nullptr);
      installed = true;
    }
  }
  if (!installed) return;
  log_printf(LOG_INFO, "\33[01;35mGot new DevFee work job: %s", id.c_str());
  set_all_restart_flags();
}

}  // namespace

void xelis_fee_thread(thread_info* thr) {
  fee_mark_connection_thread();
  const std::string url = fee_settings().url_xelis;
  std::string host;
  int port = 0;
  if (!parse_url_host_port(url, host, port) || !resolve_host(host)) {
    log_printf(LOG_WARNING, "Internal DNS lookup failed for devfee pool host: %s",
               host.empty() ? url.c_str() : host.c_str());
    cleanup_and_exit(xelis_fee_exit_dns);
  }
  const std::string identity = xelis_fee_identity();
  log_printf(LOG_INFO, "\33[22;36mStarting DevFee Stratum on %s ", url.c_str());
  log_printf(LOG_INFO, "\33[22;36mMining will start after successful connection ...");
  fee_startup_connect(url, identity, nullptr);

  int request_id = 100;
  const int keepalive_interval = fee_settings().xelis_keepalive_s;
  auto last_keepalive = std::chrono::steady_clock::now();
  while (keep_running.load(std::memory_order_relaxed)) {
    if (!fee_connection_up()) {
      if (solo_only() && !solo_fee_window_running()) {
        fee_sleep_seconds(5);
        continue;
      }
      if (!fee_reconnect_loop([&url]() { return url; }, identity, true)) break;
    }
    update_fee_job();
    auto now = std::chrono::steady_clock::now();
    if (now - last_keepalive >= std::chrono::seconds(keepalive_interval) && fee_connection_up()) {
      char line[96];
      snprintf(line, sizeof line, "{\"id\":%d,\"method\":\"mining.pong\",\"params\":[]}",
               ++request_id);
      stratum_send_line(&devfee_ctx, line);
      last_keepalive = now;
    }
    fee_receive_pass("Stratum connection timeout", "Stratum connection interrupted");
  }
  if (thr && thr->queue) queue_freeze(thr->queue);
}
