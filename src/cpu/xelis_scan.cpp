// XELIS CPU scan: hash v3 over the 112-byte miner work with the nonce at byte 40, in the thread's
// scan-state scratch, every hash checked against floor(2^256 / difficulty).
#include <cstring>
#include <thread>

#include "algo/targets_xelis.h"
#include "algo/xelis_v3.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "cpu/cpu_scan.h"
#include "cpu/scan_state.h"
#include "net/pool_text.h"
#include "net/share_flood.h"
#include "net/work.h"

namespace {

constexpr size_t nonce_offset = xel_nonce_offset_default;
static_assert(sizeof(work::data) >= xelis_work_size, "node work is kept in data");
static_assert(scan_scratch_bytes - scan_record_bytes >= sizeof(xelis_scratch), "scratch fits");

uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

void hand_off_solution(int id, work& w, const uint8_t* input, const uint8_t hash[32],
                       thread_info* thr) {
  memcpy(w.xel_nonce.data(), input + nonce_offset, 8);
  memcpy(w.pow_hash.data(), hash, 32);
  w.sharediff = xelis_hash_difficulty(hash);
  if (share_flood_blocked(w)) return;  // too easy a target: neither logged nor queued
  log_printf(LOG_INFO, "\033[01;32m[CPU Thread %d] found solution with nonce %lu", id,
             static_cast<unsigned long>(load_be64(input + nonce_offset)));
  if (!queue_submission(thr, w))
    log_printf(LOG_WARNING, "Share for job %s not submitted: the work I/O thread has ended",
               pool_text(w.job_id).c_str());
}

}  // namespace

bool xelis_is_node_work(const work& w) {
  return settings.xel_ws_solo && !settings.benchmark_mode && w.is_devfee == 0;
}

void xelis_scan(int id, work& w, uint64_t max_hashes, uint64_t* hashes_done, scan_state* state,
                thread_info* thr, scan_clock::time_point deadline) {
  *hashes_done = 0;
  if (!state || !state->scratch || state->scratch_bytes < sizeof(xelis_scratch)) {
    // No scratch (a GPU mode without a CPU scan state): nothing to hash with.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  auto* scratch = reinterpret_cast<xelis_scratch*>(state->scratch);
  const bool node = xelis_is_node_work(w);
  // Node work is sent back whole, so it is hashed (and its nonce kept) in data itself; pool work
  // is the buffer built from the job, its nonce counted in header word 19.
  uint8_t* input = node ? reinterpret_cast<uint8_t*>(w.data.data()) : w.xel_buffer.data();
  uint64_t nonce = node ? load_be64(input + nonce_offset) : w.data[19];
  std::atomic<uint64_t>* counter = thread_stats ? &thread_stats[id].hash_count : nullptr;
  const double difficulty = w.targetdiff;
  uint8_t hash[xelis_hash_size];
  while (*hashes_done < max_hashes && !restart_flag(id).load(std::memory_order_relaxed) &&
         keep_running.load(std::memory_order_relaxed)) {
    store_be64(input + nonce_offset, nonce);
    xelis_hash_v3(input, scratch, hash);
    ++*hashes_done;
    if (counter) counter->fetch_add(1, std::memory_order_relaxed);
    if (xelis_hash_meets_difficulty(hash, difficulty)) hand_off_solution(id, w, input, hash, thr);
    ++nonce;
    if (deadline != scan_no_deadline && scan_clock::now() >= deadline) break;
  }
  // The next scan of the same work goes on from here.
  if (node)
    store_be64(input + nonce_offset, nonce);
  else
    w.data[19] = static_cast<uint32_t>(nonce);
}
