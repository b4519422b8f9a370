// Hoohash CPU scan (switch fee mode): one interleaved nonce sequence shared by the CPU threads,
// hashed a batch at a time through the fastest path the CPU has.
#include <cstring>
#include <memory>

#include "algo/hoohash.h"
#include "algo/hoohash_batch.h"
#include "algo/targets.h"
#include "core/log.h"
#include "core/runtime.h"
#include "cpu/cpu_scan.h"
#include "net/share_flood.h"
#include "net/work.h"

namespace {
// Nonces per batch: one call of the widest kernel, a few milliseconds, so a restart is seen quickly.
constexpr size_t scan_batch = hoohash_batch_lanes;

void hand_off_solution(int id, work& w, uint64_t nonce, const uint8_t digest[32], thread_info* thr) {
  w.nonce = nonce;
  memcpy(w.pow_hash.data(), digest, 32);
  if (share_flood_blocked(w)) return;  // too easy a target: neither logged nor queued
  log_printf(LOG_INFO, "\033[01;32m[CPU Thread %d] found solution with nonce %lu", id, static_cast<unsigned long>(nonce));
  if (!queue_submission(thr, w))
    log_printf(LOG_WARNING, "Share for job %s not submitted: the work I/O thread has ended", w.vek_job_id.c_str());
}
}  // namespace

void hoohash_cpu_scan(int id, work& w, uint64_t* hashes_done, thread_info* thr,
                      scan_clock::time_point deadline) {
  *hashes_done = 0;
  if (w.vek_header_len < work_min_header_len || restart_flag(id).load(std::memory_order_relaxed)) return;
  auto job = std::make_unique<hoohash_job>();
  uint64_t timestamp;
  memcpy(&timestamp, w.header.data() + 32, 8);
  if (w.matrix.size() == static_cast<size_t>(hoohash_dim * hoohash_dim)) {
    memcpy(job->matrix.m, w.matrix.data(), sizeof job->matrix.m);
    hoohash_job_prepare_from_matrix(job.get(), job->matrix, w.header.data(), timestamp);
  } else {
    hoohash_job_prepare(job.get(), w.header.data(), timestamp);
  }

  const int offset = id - gpu_thread_count;
  const uint64_t first = static_cast<uint64_t>(offset >= 0 ? offset : id);
  uint64_t nonce = w.nonce_base + first;
  const int threads = cpu_thread_count > 0 ? cpu_thread_count : thread_count;
  const uint64_t step = static_cast<uint64_t>(threads > 0 ? threads : 1);
  std::atomic<uint64_t>* counter = thread_stats ? &thread_stats[id].hash_count : nullptr;
  uint64_t nonces[scan_batch];
  uint8_t digests[scan_batch][32];
  for (;;) {
    for (size_t k = 0; k < scan_batch; k++) nonces[k] = nonce + k * step;
    hoohash_hash_batch(*job, nonces, scan_batch, digests);
    *hashes_done += scan_batch;
    if (counter) counter->fetch_add(scan_batch, std::memory_order_relaxed);
    for (size_t k = 0; k < scan_batch; k++)
      if (hoohash_hash_meets_target(digests[k], w.target_be.data())) hand_off_solution(id, w, nonces[k], digests[k], thr);
    nonce += scan_batch * step;
    if (restart_flag(id).load(std::memory_order_relaxed)) break;
    if (deadline != scan_no_deadline && scan_clock::now() >= deadline) break;
  }
  // The caller may resume the same job from here.
  w.nonce_base = nonce - first;
}
