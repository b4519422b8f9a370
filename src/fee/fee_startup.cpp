// Start-up steps of the fee: start the coin's fee thread (or say that this build has no fee) and
// print the fee mode lines.
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "fee/fee_config.h"
#include "fee/fee_threads.h"
#include "fee/fee_window.h"

namespace {

const char* coin_name() {
  if (modes.xel_mode) return "XELIS";
  if (settings.opt_vek) return "Hoosat";
  // A user name starting with 'y' means PEPEPOW testnet, the same test pepepow_fee_identity uses.
  return settings.user.rfind('y', 0) == 0 ? "PEPEPOW testnet" : "PEPEPOW";
}

}  // namespace

// False for any mode other than the three coins, so such runs report that no fee is configured.
bool fee_configured_for_coin() {
  const fee_config& c = fee_settings();
  if (modes.xel_mode) return !c.address_xelis.empty();
  if (settings.opt_vek) return !c.address_hoosat.empty();
  if (settings.pepepow_mode)
    return !(settings.user.rfind('y', 0) == 0 ? c.address_pepepow_test : c.address_pepepow).empty();
  return false;
}

bool start_fee_thread() {
  // Benchmarks, and runs with neither XELIS nor stratum, succeed without starting any thread.
  if (settings.benchmark_mode || !(modes.xel_mode || settings.want_stratum)) return true;
  if (!fee_configured_for_coin()) {
    log_printf(LOG_WARNING,
               "\33[38;5;214mNo developer fee is configured for %s in this build: mining 100%% for "
               "the user, no DevFee connection",
               coin_name());
    // Sets fee_connected, the flag fee_startup_connect sets after a successful connection,
    // although no connection is made here.
    fee_connected.store(1, std::memory_order_relaxed);
    return true;
  }
  // Stored before the thread starts. devfee_enabled also gates start_fee_scheduler_step and
  // log_fee_mode_lines.
  fee_shared.devfee_enabled.store(true, std::memory_order_relaxed);
  fee_shared.devfee_window_limit_seconds.store(fee_settings().window_limit_s);
  fee_shared.devfee_job_poll_ms.store(fee_settings().job_poll_ms);
  thread_info* slot = &thr_info[slot_fee_stratum(thread_count)];
  slot->id = slot_fee_stratum(thread_count);
  if (!slot_create_queue(slot)) return false;
  if (modes.xel_mode) {
    // A thread that fails to start returns false for XELIS, while Hoosat and PEPEPOW exit the
    // process with status 12.
    if (start_thread(slot, xelis_fee_thread) != 0) {
      log_printf(LOG_ERR, "DevFee stratum thread create failed");
      return false;
    }
  } else if (settings.opt_vek) {
    if (start_thread(slot, hoosat_fee_thread) != 0) {
      log_printf(LOG_ERR, "HooHash DevFee stratum thread create failed");
      cleanup_and_exit(12);
    }
  } else if (start_thread(slot, pepepow_fee_thread) != 0) {
    log_printf(LOG_ERR, "PEPEPOW DevFee stratum thread create failed");
    cleanup_and_exit(12);
  }
  return true;
}

void log_fee_mode_lines() {
  // Printed only for Hoosat without the legacy GPU path. fee_switch_mode picks between the nonce
  // scheduler lines and the share-window line.
  if (!settings.opt_vek || settings.xel_gpu_legacy) return;
  if (!fee_shared.devfee_enabled.load(std::memory_order_relaxed))
    return;  // already said: no fee in this build
  if (!settings.fee_switch_mode) {
    log_printf(LOG_INFO,
               "\33[38;5;214mDevFee Mode: \33[01;37mnonce scheduler \33[36m(CPU Hoohash only)");
    // The split and cycle length printed here are fixed values written into these lines.
    log_printf(LOG_INFO, "\33[38;5;214mDevFee Split: \33[01;37m%.2f%% \33[36mof nonce attempts",
               1.5);
    log_printf(LOG_INFO, "\33[38;5;214mCycle Length: \33[01;37m%d \33[36mnonces per cycle", 10000);
  } else {
    log_printf(LOG_INFO, "\33[38;5;214mDevFee Mode: \33[01;37mshare based windows ");
  }
}
