// miner_thread: placement, priority, gates, work acquisition, time budget, scan and speed.
#include "cpu/miner.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "cpu/cpu_scan.h"
#include "cpu/node_work.h"
#include "cpu/placement.h"
#include "cpu/scan_state.h"
#include "cpu/thread_scaling.h"
#include "fee/nonce_scan.h"
#include "net/stratum_ctx.h"
#include "net/work.h"

namespace {
using steady = std::chrono::steady_clock;

std::atomic<int64_t> benchmark_start_ns{0};
gpu_miner_loops gpu_loops;

// Per-thread state of the loop.
struct miner_state {
  int id = 0;
  bool is_gpu = false;
  uint32_t end_nonce = 0;
  work local;
  bool from_fee = false;
  // Where the Hoohash scan of a job stopped, so that a restart on the same job (after an accepted
  // share) goes on with new nonces instead of finding the same solutions again.
  std::string scanned_job;
  uint64_t scanned_base = 0;
  uint64_t resume_base = 0;
  time_t first_work_time = 0;
  node_work_cursor node;  // XELIS solo mining
  std::unique_ptr<scan_state> scan;  // the XELIS scratch
};

void sleep_seconds(int s) {
  for (int i = 0; i < s * 10 && keep_running.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

bool data_head_differs(const work& a, const work& b) {
  return memcmp(a.data.data(), b.data.data(), 19 * sizeof(uint32_t)) != 0;
}

bool has_job(const work& w) { return !w.vek_job_id.empty() || !w.job_id.empty(); }

// Waits while dynamic scaling keeps this thread idle; false when the run is over.
bool scaling_gate(int id) {
  while (thread_scaling.scaling_enabled && thread_scaling.active_flags) {
    if (id >= thread_scaling.total_threads) {
      log_printf(LOG_ERR, "is_thread_active: thread_id %d out of bounds (max %d)", id, thread_scaling.total_threads - 1);
    } else if (is_thread_active(id)) {
      return true;
    }
    sleep_seconds(1);
    if (!keep_running.load()) return false;
  }
  return true;
}

void take_current_work(miner_state& m) {
  {
    mutex_lock guard(current_work_lock);
    m.local = current_work;
  }
  restart_flag(m.id).store(0, std::memory_order_relaxed);
  m.from_fee = fee_window_active.load() != 0;
  if (!m.local.vek_job_id.empty() && m.local.vek_job_id == m.scanned_job && m.local.nonce_base == m.scanned_base) {
    m.local.nonce_base = m.resume_base;
  } else {
    m.scanned_job = m.local.vek_job_id;
    m.scanned_base = m.local.nonce_base;
    m.resume_base = m.local.nonce_base;
  }
  const uint32_t base = m.local.data[19];
  const uint32_t span = m.end_nonce > base ? m.end_nonce - base : 0;
  const uint32_t threads = static_cast<uint32_t>(thread_count > 0 ? thread_count : 1);
  const uint32_t stride = threads > span ? 1 : span / threads;
  m.local.data[19] = base + stride * static_cast<uint32_t>(m.id) + (stride >= 2 ? static_cast<uint32_t>(rand()) % stride : 0);
}

// Work acquisition with a pool connection (or the local benchmark job).
void acquire_work(miner_state& m) {
  bool take = restart_flag(m.id).load(std::memory_order_relaxed) != 0;
  if (!take) {
    mutex_lock guard(current_work_lock);
    take = (!has_job(m.local) && has_job(current_work)) || data_head_differs(m.local, current_work);
  }
  if (take) take_current_work(m);
  if (!settings.have_stratum || m.local.data[19] < m.end_nonce) return;
  mutex_lock guard(current_work_lock);
  if (!data_head_differs(m.local, current_work))
    stratum_gen_work(fee_window_active.load() ? &devfee_ctx : &stratum, current_work);
}

void record_speed(int id, uint64_t hashes, double seconds) {
  if (seconds <= 0) return;
  const double rate = static_cast<double>(hashes) / seconds;
  mutex_lock guard(thread_hashrates_lock);
  double& entry = thread_hashrates[id];
  entry = entry == 0 ? rate : 0.05 * rate + 0.95 * entry;
}

[[noreturn]] void end_of_time_limit() {
  if (settings.benchmark_mode) {
    const double rate = benchmark_hashrate();
    char text[32];
    format_hashrate(text, rate);
    log_printf(LOG_NOTICE, "Benchmark: %s", text);
    fprintf(stderr, "%llu\n", static_cast<unsigned long long>(rate));
  } else {
    log_printf(LOG_NOTICE, "Mining timeout of %ds reached, exiting...", settings.time_limit);
  }
  cleanup_and_exit(0);
}

// A GPU control thread drives its GPU until the loop ends; a GPU that cannot mine this coin (or a
// program without a GPU engine) parks the thread instead of retrying without end.
void run_gpu_loop(int (*loop)(int, work&), miner_state& m) {
  if (!loop || loop(m.id, m.local) == 0) {
    while (keep_running.load()) sleep_seconds(10);
  }
}

// Hashes a XELIS scan may do before the loop looks at the time again: the thread's rate times the
// budget (2^20 - 1 before a rate is known; a restart flag ends the scan sooner); pool work also
// stops at the thread's end of the nonce word.
uint64_t xelis_hash_limit(const miner_state& m, int budget) {
  double rate;
  {
    mutex_lock guard(thread_hashrates_lock);
    rate = thread_hashrates[m.id];
  }
  uint64_t limit = static_cast<uint64_t>(rate) * static_cast<uint64_t>(std::max(budget, 0));
  if (limit == 0) limit = 0xFFFFF;
  if (xelis_is_node_work(m.local)) return limit;
  const uint64_t first = m.local.data[19];
  const uint64_t max_nonce = std::min<uint64_t>(first + limit, m.end_nonce);
  return max_nonce > first ? max_nonce - first : 0;
}

// One pass of the loop from the fee gate to the speed update.
void miner_pass(miner_state& m, thread_info* thr) {
  const bool hoohash = settings.opt_vek && !settings.pepepow_mode;
  if (!settings.benchmark_mode && !settings.testnet_mode && (modes.xel_mode || settings.opt_vek) &&
      !fee_connected.load()) {
    if (m.id == 0) log_printf(LOG_WARNING, "Waiting for DevFee stratum conection");
    sleep_seconds(1);
    return;
  }
  if (settings.xel_ws_solo && !settings.benchmark_mode) {
    if (!acquire_node_work(m.id, m.local, m.node)) return;
    m.from_fee = m.node.from_fee;
  } else {
    acquire_work(m);
  }
  int budget = 60;
  const time_t now = time(nullptr);
  if (settings.time_limit > 0 && !m.first_work_time) budget = std::min(budget, settings.time_limit);
  if (settings.time_limit > 0 && m.first_work_time) {
    const long remaining = static_cast<long>(m.first_work_time + settings.time_limit - now);
    if (remaining < 0) {
      if (m.id == 0) end_of_time_limit();
      sleep_seconds(1);
      return;
    }
    budget = static_cast<int>(std::min<long>(budget, remaining));
  }
  uint64_t hashes_done = 0;
  const auto start = steady::now();
  if (!m.first_work_time) m.first_work_time = now;
  if (settings.benchmark_mode) {
    int64_t expected = 0;
    benchmark_start_ns.compare_exchange_strong(expected, start.time_since_epoch().count());
  }
  // Benchmark work never changes, so the scan must come back on its own to measure and to stop.
  const scan_clock::time_point deadline =
      settings.benchmark_mode ? start + std::chrono::seconds(std::max(1, std::min(budget, 5))) : scan_no_deadline;
  if (hoohash) {
    if (m.local.vek_job_id.empty() && settings.fee_switch_mode) {
      if (settings.opt_debug)
        log_printf(LOG_DEBUG, "[DEBUG] Mining thread %d: No valid work yet, vek_job_id is not set. Sleeping.", m.id);
      sleep_seconds(1);
      return;
    }
    if (m.is_gpu) {
      run_gpu_loop(gpu_loops.hoohash, m);
      return;
    }
    if (settings.fee_switch_mode || settings.benchmark_mode) {
      hoohash_cpu_scan(m.id, m.local, &hashes_done, thr, deadline);
      m.resume_base = m.local.nonce_base;
    } else {
      hoohash_nonce_scan(m.id, &hashes_done);
      // Back at once without a hash: no user job yet. Sleep until one comes (it sets the restart
      // flag); the limit only bounds how late a missed wake-up is noticed.
      if (hashes_done == 0) {
        wait_for_restart(m.id, std::chrono::seconds(1));
        return;
      }
    }
  } else if (modes.algo_index == algo_index_xelisv3 && !settings.pepepow_mode) {
    if (m.local.xel_buffer_len != xel_buffer_size || m.local.job_id.empty()) {
      wait_for_restart(m.id, std::chrono::seconds(1));  // no XELIS job yet
      return;
    }
    const uint64_t limit = xelis_hash_limit(m, budget);
    if (limit == 0) {  // this thread's nonces of the job are used up
      wait_for_restart(m.id, std::chrono::seconds(1));
      return;
    }
    xelis_scan(m.id, m.local, limit, &hashes_done, m.scan.get(), thr, deadline);
  } else {
    if (m.local.job_id.empty()) {
      if (settings.opt_debug)
        log_printf(LOG_DEBUG, "[DEBUG] Mining thread %d: No valid work yet, work.job_id is not set. Sleeping.", m.id);
      sleep_seconds(1);
      return;
    }
    if (m.is_gpu) {
      run_gpu_loop(gpu_loops.pepew, m);
      return;
    }
    pepew_cpu_scan(m.id, m.local, m.from_fee, &hashes_done, thr, deadline);
  }
  const double elapsed = std::chrono::duration<double>(steady::now() - start).count();
  record_speed(m.id, hashes_done, elapsed);
}
}  // namespace

void set_gpu_miner_loops(const gpu_miner_loops& loops) { gpu_loops = loops; }

double benchmark_hashrate() {
  const int64_t start_ns = benchmark_start_ns.load();
  if (start_ns == 0 || !thread_stats) return 0;
  const double seconds =
      std::chrono::duration<double>(steady::now().time_since_epoch() - steady::duration(start_ns)).count();
  if (seconds <= 0) return 0;
  uint64_t hashes = 0;
  for (int i = 0; i < thread_count; i++) hashes += thread_stats[i].hash_count.load(std::memory_order_relaxed);
  return static_cast<double>(hashes) / seconds;
}

void miner_thread(thread_info* thr) {
  miner_state m;
  m.id = thr->id;
  char name[16];
  snprintf(name, sizeof name, "Miner-%d", m.id);
  pthread_setname_np(pthread_self(), name);
  m.is_gpu = settings.gpu_mode && m.id < gpu_thread_count;
  const uint32_t threads = static_cast<uint32_t>(thread_count > 0 ? thread_count : 1);
  const uint32_t range = 0xFFFFFFFFu / threads;
  m.end_nonce = (static_cast<uint32_t>(m.id) + 1) * range - 32;
  place_miner_thread(m.id, m.is_gpu);
  m.scan = allocate_scan_state(m.id);
  if (!m.scan) return;  // logged; this thread ends
  apply_miner_priority(m.id);
  while (keep_running.load()) {
    if (!scaling_gate(m.id)) break;
    miner_pass(m, thr);
  }
  if (m.scan->batch_context)
    log_printf(LOG_INFO,
               settings.blake3_gpu ? "Cleaning up GPU Blake3 ctx" : "Cleaning up async ctx");
}
