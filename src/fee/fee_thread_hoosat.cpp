// The Hoosat fee connection thread: keeps the fee connection, feeds fee jobs and ends long windows.
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "fee/fee_config.h"
#include "fee/fee_connect.h"
#include "fee/fee_identity.h"
#include "fee/fee_jobs.h"
#include "fee/fee_threads.h"
#include "fee/fee_window.h"
#include "fee/nonce_scan.h"
#include "net/failover.h"
#include "net/transport.h"
#include "net/work.h"

namespace {

std::string user_pool_url() {
  std::string url = pool_url_get();
  return url.empty() ? settings.primary_url : url;
}

std::string hoosat_fee_url() {
  if (std::optional<std::string> chosen = devfee_select_stratum()) return *chosen;
  return fee_settings().url_hoosat;
}

// With --same-stratum the fee connection follows the user's pool when it moves.
void follow_user_pool() {
  if (!fee_shared.fee_reconnect.load(std::memory_order_relaxed) || !settings.same_stratum) return;
  if (settings.opt_debug) log_printf(LOG_DEBUG, "DevFee Stratum following User stratum flip");
  fee_sleep_seconds(1);
  fee_shared.fee_reconnect.store(0, std::memory_order_relaxed);
  stratum_disconnect(&devfee_ctx);
  std::string user_url = user_pool_url();
  if (devfee_ctx.url != user_url) {
    devfee_ctx.url = user_url;
    log_printf(LOG_INFO, "\33[22;32mDevFee Stratum Connection changed to %s", user_url.c_str());
  } else if (!settings.opt_quiet && settings.opt_debug) {
    log_printf(LOG_DEBUG, "DevFee Stratum connection reset");
  }
}

struct hoosat_fee_jobs {
  std::string last_installed;
  uint64_t installed_count = 0;

  void update() {
    std::string id = devfee_job_id_hoosat();
    if (id.empty()) return;
    bool nonce_mode = !settings.fee_switch_mode;
    bool install = false;
    {
      mutex_lock guard(current_work_lock);
      if (fee_shared.devfee_work.vek_job_id != id) {
        stratum_gen_work(&devfee_ctx, fee_shared.devfee_work);
        if (nonce_mode) nonce_mode_publish_devfee_work(fee_shared.devfee_work);
      }
      // Compare with what miners hold now, not with the last job installed: a later window on an
      // unchanged fee job must still get that job instead of idling.
      if (!nonce_mode && fee_window_active.load(std::memory_order_relaxed) &&
          current_work.vek_job_id != id) {
        stratum_gen_work(&devfee_ctx, current_work);
        current_work.is_devfee = 1;
        current_work_time = time(nullptr);
        install = true;
      }
    }
    if (!install) return;
    set_all_restart_flags();
    if (id == last_installed) return;
    last_installed = id;
    if (++installed_count % 20 == 0)
      log_printf(LOG_INFO,
                 backup_active.load()
                     ? "\33[00;33m... Hunting DevFee Solo Block (BACKUP STRATUM ACTIVE) ...."
                     : "\33[33m... Hunting DevFee Solo Block ....");
  }
};

}  // namespace

void hoosat_fee_thread(thread_info* thr) {
  fee_mark_connection_thread();
  if (settings.testnet_mode) {
    log_printf(LOG_INFO, "\33[38;5;214mTestnet, DevFee Goes to Sleep");
    while (keep_running.load(std::memory_order_relaxed)) fee_sleep_seconds(600);
    if (thr && thr->queue) queue_freeze(thr->queue);
    return;
  }
  std::string url = fee_settings().url_hoosat;
  if (std::optional<std::string> chosen = devfee_select_stratum()) url = *chosen;
  log_printf(LOG_INFO, "\33[22;36mStarting DevFee Stratum Selection ");
  log_printf(LOG_INFO, "\33[22;36mMining will start after successful connection ...");
  fee_startup_connect(url, fee_user, devfee_select_stratum);

  hoosat_fee_jobs jobs;
  while (keep_running.load(std::memory_order_relaxed)) {
    follow_user_pool();
    if (!settings.same_stratum && backup_active.load()) primary_probe();
    devfee_time_limit_check();
    if (!fee_connection_up()) {
      // A window open while the fee pool is away must still end by its time limit, or the
      // miners would idle on fee work until the pool came back.
      if (!fee_reconnect_loop(hoosat_fee_url, fee_user, false, devfee_time_limit_check)) break;
    }
    jobs.update();
    check_job_starvation();
    fee_receive_pass("DevFee Stratum connection timeout", "DevFee Stratum connection interrupted");
  }
  if (!fee_window_active.load(std::memory_order_relaxed))
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  if (thr && thr->queue) queue_freeze(thr->queue);
}
