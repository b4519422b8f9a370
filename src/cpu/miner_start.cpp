// Start-up of the miner threads and the work they find first (pool job or benchmark job).
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "cpu/miner.h"
#include "net/stratum_ctx.h"
#include "net/work.h"

void make_benchmark_work(work& w) {
  work_clear(w);
  if (settings.pepepow_mode) {
    for (int i = 0; i < 19; i++) w.data[i] = static_cast<uint32_t>(nonce_rng_next());
    w.data[19] = 0;
    w.job_id = "benchmark";
  } else if (modes.xel_mode.load() && !settings.opt_vek) {
    // A random miner work; a zero difficulty below defines no target.
    for (size_t i = 0; i < xel_buffer_size; i += 8) {
      const uint64_t word = nonce_rng_next();
      memcpy(w.xel_buffer.data() + i, &word, 8);
    }
    memset(w.xel_buffer.data() + xel_nonce_offset_default, 0, 8);
    w.xel_buffer_len = xel_buffer_size;
    w.xel_nonce_offset = xel_nonce_offset_default;
    w.data[0] = 1;
    w.job_id = "benchmark";
  } else {
    for (int i = 0; i < 4; i++) {
      const uint64_t word = nonce_rng_next();
      memcpy(w.header.data() + 8 * i, &word, 8);
    }
    const uint64_t timestamp_ms = static_cast<uint64_t>(time(nullptr)) * 1000 + nonce_rng_next() % 1000;
    memcpy(w.header.data() + 32, &timestamp_ms, 8);
    w.vek_header_len = work_min_header_len;
    w.vek_job_id = "benchmark";
    w.worker = settings.user.substr(0, work_max_worker_len);
    w.nonce_base = nonce_rng_next();
  }
  // A zero target (and XELIS difficulty): no digest meets it, so the benchmark never finds (or
  // sends) a share.
  w.target_be.fill(0);
  w.target_le.fill(0);
  w.target.fill(0);
}

void prepare_initial_work() {
  mutex_lock guard(current_work_lock);
  if (settings.benchmark_mode) {
    make_benchmark_work(current_work);
    current_work_time = time(nullptr);
    return;
  }
  stratum_gen_work(&stratum, current_work);
}

bool start_miner_threads() {
  // PEPEPOW is Hoohash over bitcoin-style headers: its lines use the Hoohash algorithm's forms. Set
  // here, on the main thread, before any thread reads it.
  if (settings.pepepow_mode) modes.algo_index = algo_index_hoohashv110;
  for (int i = 0; i < thread_count; i++) {
    thread_info* slot = &thr_info[i];
    if (!slot->queue && !slot_create_queue(slot)) return false;
    if (start_thread(slot, miner_thread) != 0) {
      log_printf(LOG_ERR, "thread %d create failed", i);
      return false;
    }
  }
  return true;
}
