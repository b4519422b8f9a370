// Hoohash CPU scan (switch fee mode): one interleaved nonce sequence shared by the CPU threads.
#include <cstring>
#include <memory>

#include "algo/hoohash.h"
#include "algo/targets.h"
#include "core/log.h"
#include "core/runtime.h"
#include "cpu/cpu_scan.h"
#include "net/work.h"

void hoohash_cpu_scan(int id, work& w, uint64_t* hashes_done, thread_info* thr,
                      scan_clock::time_point deadline) {
  *hashes_done = 0;
  if (w.vek_header_len < work_min_header_len || restart_flag(id).load(std::memory_order_relaxed)) return;
  auto state = std::make_unique<hoohash_state>();
  memcpy(state->pre_pow_hash, w.header.data(), 32);
  uint64_t timestamp;
  memcpy(&timestamp, w.header.data() + 32, 8);
  state->timestamp = timestamp;
  memcpy(state->target, w.target_be.data(), 32);
  if (w.matrix.size() == static_cast<size_t>(hoohash_dim * hoohash_dim))
    memcpy(state->matrix.m, w.matrix.data(), sizeof state->matrix.m);
  else
    hoohash_generate_matrix(state->pre_pow_hash, &state->matrix);

  const int offset = id - gpu_thread_count;
  uint64_t nonce = w.nonce_base + static_cast<uint64_t>(offset >= 0 ? offset : id);
  const int threads = cpu_thread_count > 0 ? cpu_thread_count : thread_count;
  const uint64_t step = static_cast<uint64_t>(threads > 0 ? threads : 1);
  std::atomic<uint64_t>* counter = thread_stats ? &thread_stats[id].hash_count : nullptr;
  uint8_t digest[32];
  for (;;) {
    state->nonce = nonce;
    hoohash_hash(*state, digest);
    ++*hashes_done;
    if (counter) counter->fetch_add(1, std::memory_order_relaxed);
    if (hoohash_hash_meets_target(digest, w.target_be.data())) {
      w.nonce = nonce;
      memcpy(w.pow_hash.data(), digest, 32);
      log_printf(LOG_INFO, "\033[01;32m[CPU Thread %d] found solution with nonce %lu", id,
                 static_cast<unsigned long>(nonce));
      if (!queue_submission(thr, w))
        log_printf(LOG_WARNING, "Share for job %s not submitted: the work I/O thread has ended",
                   w.vek_job_id.c_str());
    }
    nonce += step;
    if (restart_flag(id).load(std::memory_order_relaxed)) break;
    if (*hashes_done % scan_deadline_check_interval == 0 && deadline != scan_no_deadline &&
        scan_clock::now() >= deadline)
      break;
  }
  // The caller may resume the same job from here.
  w.nonce_base = nonce - static_cast<uint64_t>(offset >= 0 ? offset : id);
}
