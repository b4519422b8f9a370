// The nonce-mode scan loop: user nonces and a 150-nonce fee slice per 10,000-nonce cycle.
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "algo/hoohash.h"
#include "algo/targets.h"
#include "core/log.h"
#include "core/runtime.h"
#include "fee/fee_window.h"
#include "fee/nonce_scan.h"
#include "net/work.h"

namespace {

struct nonce_slot {
  std::mutex lock;
  work w;
  bool available = false;
};

nonce_slot nonce_mode_user_work;
nonce_slot nonce_mode_devfee_work;
std::atomic<int64_t> last_unavailable_warning{0};
constexpr int64_t unavailable_warning_interval = 60;

// One job ready to hash: its snapshot and its hashing record (with the job's matrix).
struct scan_job {
  work snap;
  std::unique_ptr<hoohash_state> state = std::make_unique<hoohash_state>();

  void prepare() {
    memcpy(state->pre_pow_hash, snap.header.data(), 32);
    uint64_t ts = 0;
    for (int i = 7; i >= 0; i--) ts = (ts << 8) | snap.header[32 + i];
    state->timestamp = ts;
    memcpy(state->target, snap.target_be.data(), 32);
    hoohash_generate_matrix(state->pre_pow_hash, &state->matrix);
  }
};

bool take_snapshot(nonce_slot& slot, work& out, bool need_available) {
  std::lock_guard<std::mutex> guard(slot.lock);
  if (slot.w.vek_header_len < work_min_header_len) return false;
  if (need_available && !slot.available) return false;
  out = slot.w;
  return true;
}

void warn_fee_unavailable() {
  int64_t now = static_cast<int64_t>(time(nullptr));
  int64_t last = last_unavailable_warning.load(std::memory_order_relaxed);
  if (now - last < unavailable_warning_interval) return;
  // A lost race only repeats or delays one warning.
  last_unavailable_warning.store(now, std::memory_order_relaxed);
  log_printf(LOG_WARNING, "DevFee job unavailable, mining user only (nonce mode)");
}

void submit_solution(int id, const scan_job& job, const uint8_t digest[32], bool fee) {
  work solved = job.snap;
  solved.nonce = job.state->nonce;
  memcpy(solved.pow_hash.data(), digest, 32);
  solved.is_devfee = fee ? 1 : 0;
  if (fee)
    log_printf(LOG_INFO, "\033[38;5;214m[CPU Thread %d] found DEVFEE solution with nonce %lu", id,
               static_cast<unsigned long>(solved.nonce));
  else
    log_printf(LOG_INFO, "\033[22;37m[CPU Thread %d] \033[01;32m found USER solution with nonce %lu",
               id, static_cast<unsigned long>(solved.nonce));
  queue_submission(&thr_info[id], solved);
}

// Hashes count nonces from first on job; false when the restart flag cut the run short.
bool scan_range(int id, scan_job& job, uint64_t first, uint64_t count, bool fee,
                uint64_t* hashes_done) {
  std::atomic<uint8_t>& restart = restart_flag(id);
  uint8_t digest[32];
  for (uint64_t i = 0; i < count; i++) {
    if (restart.load(std::memory_order_relaxed)) return false;
    job.state->nonce = first + i;
    hoohash_hash(*job.state, digest);
    if (fee) {
      devfee_nonce_attempts.fetch_add(1, std::memory_order_relaxed);
    } else {
      thread_stats[id].hash_count.fetch_add(1, std::memory_order_relaxed);
      user_nonce_attempts.fetch_add(1, std::memory_order_relaxed);
      (*hashes_done)++;
    }
    if (hoohash_hash_meets_target(digest, job.snap.target_be.data()))
      submit_solution(id, job, digest, fee);
  }
  return true;
}

}  // namespace

void nonce_mode_publish_user_work(const work& w) {
  std::lock_guard<std::mutex> guard(nonce_mode_user_work.lock);
  nonce_mode_user_work.w = w;
  nonce_mode_user_work.available = true;
}

void nonce_mode_publish_devfee_work(const work& w) {
  std::lock_guard<std::mutex> guard(nonce_mode_devfee_work.lock);
  nonce_mode_devfee_work.w = w;
  nonce_mode_devfee_work.available = true;
}

void nonce_mode_clear() {
  for (nonce_slot* slot : {&nonce_mode_user_work, &nonce_mode_devfee_work}) {
    std::lock_guard<std::mutex> guard(slot->lock);
    work_clear(slot->w);
    slot->available = false;
  }
}

void hoohash_nonce_scan(int id, uint64_t* hashes_done) {
  *hashes_done = 0;
  scan_job user;
  if (!take_snapshot(nonce_mode_user_work, user.snap, false)) return;
  scan_job fee;
  bool fee_available = take_snapshot(nonce_mode_devfee_work, fee.snap, true);
  if (!fee_available) warn_fee_unavailable();

  user.prepare();
  if (fee_available) fee.prepare();
  if (restart_flag(id).load(std::memory_order_relaxed)) return;

  uint64_t base = nonce_first_base(user.snap.nonce_base, id, gpu_thread_count);
  const uint64_t step = nonce_cycle_step(cpu_thread_count, thread_count);
  bool decision = true;
  unsigned parity = static_cast<unsigned>(id) & 1u;
  while (!restart_flag(id).load(std::memory_order_relaxed)) {
    double percent = nonce_fee_percent(user_nonce_attempts.load(std::memory_order_relaxed),
                                       devfee_nonce_attempts.load(std::memory_order_relaxed));
    decision = nonce_fee_decision(percent, decision);
    nonce_cycle_plan plan = nonce_plan_cycle(fee_available, decision, parity);
    bool completed = true;
    if (plan.fee_first)
      completed = scan_range(id, fee, base + plan.user_len, nonce_fee_slice, true, hashes_done);
    if (completed) completed = scan_range(id, user, base, plan.user_len, false, hashes_done);
    if (completed && plan.fee_slice && !plan.fee_first)
      completed = scan_range(id, fee, base + plan.user_len, nonce_fee_slice, true, hashes_done);
    if (!completed) return;
    base += step;
    parity ^= 1u;
  }
}
