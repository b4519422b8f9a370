// Solo-mining work acquisition: the node's latest work, or fee work while a fee window runs.
#include "cpu/node_work.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "cpu/sampler.h"
#include "fee/fee_jobs.h"
#include "net/stratum_ctx.h"
#include "net/work.h"
#include "net/xelis_node.h"

namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Spreads the threads over word 19: in node work the end of the extra nonce (each thread hashes
// its own miner work), in fee pool work the start of the thread's nonces.
void spread_nonce(int id, work& local) {
  const uint32_t threads = static_cast<uint32_t>(thread_count > 0 ? thread_count : 1);
  const uint32_t stride = threads >= 0x10000000u ? 1 : 0x0FFFFFFFu / threads;
  local.data[19] = stride * static_cast<uint32_t>(id) +
                   (stride >= 2 ? static_cast<uint32_t>(rand()) % stride : 0);
}

bool take_fee_work(int id, work& local, node_work_cursor& cursor) {
  if (!devfee_job_present_pepepow()) {
    pause_ms(100);
    log_printf(LOG_WARNING, "NO ACTIVE DF JOB");
    return false;
  }
  const bool restart = restart_flag(id).load(std::memory_order_relaxed) != 0;
  if (cursor.from_fee && !restart) return true;
  {
    mutex_lock guard(current_work_lock);
    if (current_work.is_devfee != 1 || current_work.job_id.empty()) return false;
    local = current_work;
  }
  restart_flag(id).store(0, std::memory_order_relaxed);
  cursor.from_fee = true;
  spread_nonce(id, local);
  return true;
}

}  // namespace

bool acquire_node_work(int id, work& local, node_work_cursor& cursor) {
  if (fee_window_active.load()) {
    if (take_fee_work(id, local, cursor)) return true;
    pause_ms(100);
    return false;
  }
  if (!xelis_ws_has_work()) {
    if (id == 0) log_printf(LOG_INFO, "XELIS WS: Waiting for work from node...");
    for (int i = 0; i < 10 && keep_running.load(); i++) pause_ms(100);
    return false;
  }
  const uint64_t serial = node_work_serial.load();
  const bool restart = restart_flag(id).load(std::memory_order_relaxed) != 0;
  if (!cursor.from_fee && serial == cursor.serial && !restart) return true;
  if (!xelis_ws_take_work(local)) {
    log_printf(LOG_INFO, "XELIS WS: Waiting for getwork from node...");
    pause_ms(1000);
    return false;
  }
  restart_flag(id).store(0, std::memory_order_relaxed);
  cursor.from_fee = false;
  cursor.serial = serial;
  spread_nonce(id, local);
  if (id == 0) scaling_controller(thread_count);
  return true;
}
