// Start-up steps that start other subsystems' threads, in the order the system needs them.
#include "app/startup_threads.h"

#include <mutex>
#include <unistd.h>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "cpu/miner.h"
#include "cpu/thread_scaling.h"
#include "fee/fee_scheduler.h"
#include "fee/fee_threads.h"
#include "gpu/discovery.h"
#include "monitor/api_server.h"
#include "monitor/sensors.h"
#include "net/session.h"
#include "net/stratum_ctx.h"
#include "net/user_stratum.h"
#include "net/work.h"
#include "net/workio.h"
#include "net/xelis_node.h"

namespace {
int miners_started = 0;

// One line that says what mines, the first form that applies.
void log_threads_started_line() {
  const char* algo = stratum_algo_name();
  if (thread_scaling.scaling_enabled)
    log_printf(LOG_INFO,
               "\033[01;33m%d \033[01;32mActive CPU miner threads started, using \033[01;33m%s"
               "\033[01;32m algorithm, with \033[38;5;33m%d \033[01;33mdynamic threads in reserve",
               cpu_count, algo, thread_count - cpu_count);
  else if (settings.gpu_mode && cpu_thread_count > 0)
    log_printf(LOG_INFO,
               "\033[01;33m%d \033[01;32mGPU threads + \033[01;33m%d \033[01;32mCPU threads started, "
               "using \033[01;33m%s\033[01;32m algorithm.",
               gpu_thread_count, cpu_thread_count, algo);
  else if (settings.gpu_mode || settings.blake3_gpu || settings.xel_gpu_legacy)
    log_printf(LOG_INFO,
               "\033[01;33m%d \033[01;32mGPU miner control thread started, using \033[01;33m%s"
               "\033[01;32m algorithm.",
               thread_count, algo);
  else
    log_printf(LOG_INFO,
               "\033[01;33m%d \033[01;32mCPU miner threads started, using \033[01;33m%s\033[01;32m"
               " algorithm.",
               thread_count, algo);
}
}  // namespace

void discover_gpus_step() {
  if (!settings.gpu_mode || !settings.gpu_ids.empty()) return;
  gpu_discover();
}

void clear_xelis_ready_step() {
  if (settings.opt_debug) log_printf(LOG_DEBUG, "SET xelis_ready to false in stratum ctx");
  mutex_lock guard(stratum.work_lock);
  stratum.xelis_ready = false;
}

int start_service_threads() {
  if (!start_workio_thread()) return 1;
  if (settings.xel_ws_solo && !xelis_ws_start_step()) return 1;
  if (!start_user_stratum_thread()) return 1;
  if (!start_fee_thread()) return 1;
  start_fee_scheduler_step();
  if (start_api_thread() != 0) return 1;
  if (start_sensors_thread() != 0) return 1;
  return 0;
}

void start_miners_step() {
  prepare_initial_work();
  // Miner threads start here, ids 0 .. thread_count-1, GPU control threads first.
  if (!start_miner_threads()) terminate_process(1);
  miners_started = thread_count;
  if (miners_started > 0) log_threads_started_line();
  log_fee_mode_lines();
}

void wait_for_end_step() {
  wait_for_workio_thread();
}
