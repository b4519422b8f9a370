// The nonce-mode scan loop: user nonces and a 150-nonce fee slice per 10,000-nonce cycle.
#include "fee/nonce_scan.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "core/thread_annotations.h"
#include "algo/hoohash.h"
#include "algo/hoohash_batch.h"
#include "algo/targets.h"
#include "core/log.h"
#include "net/share_flood.h"
#include "core/runtime.h"
#include "fee/fee_window.h"
#include "net/work.h"

namespace {

struct nonce_slot {
  annotated_mutex lock;
  work w GUARDED_BY(lock);
  bool available GUARDED_BY(lock) = false;
};

nonce_slot nonce_mode_user_work;
nonce_slot nonce_mode_devfee_work;
std::atomic<int64_t> last_unavailable_warning{0};
constexpr int64_t unavailable_warning_interval = 60;

// One job ready to hash: its snapshot and the fast paths' per-job data (with the job's matrix).
struct scan_job {
  work snap;
  std::unique_ptr<hoohash_job> job = std::make_unique<hoohash_job>();

  void prepare() {
    uint64_t ts = 0;
    for (int i = 7; i >= 0; i--) ts = (ts << 8) | snap.header[32 + i];
    hoohash_job_prepare(job.get(), snap.header.data(), ts);
  }
};

bool take_snapshot(nonce_slot& slot, work& out, bool need_available) {
  mutex_lock guard(slot.lock);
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

// Real hashing on the two snapshots, solutions to the work I/O thread.
class hoohash_scan_io : public nonce_scan_io {
 public:
  hoohash_scan_io(int id, scan_job& user, scan_job& fee)
      : id_(id), user_(user), fee_(fee), restart_(restart_flag(id)) {}

  void hash(bool fee, uint64_t first, size_t count, bool* meets) override {
    const scan_job& job = fee ? fee_ : user_;
    uint64_t nonces[nonce_scan_batch] = {};
    for (size_t k = 0; k < count && k < nonce_scan_batch; k++) nonces[k] = first + k;
    hoohash_hash_batch(*job.job, nonces, count, digests_);
    first_ = first;
    for (size_t k = 0; k < count; k++)
      meets[k] = hoohash_hash_meets_target(digests_[k], job.snap.target_be.data());
    if (!fee) thread_stats[id_].hash_count.fetch_add(count, std::memory_order_relaxed);
  }

  void found(bool fee, uint64_t nonce) override {
    const scan_job& job = fee ? fee_ : user_;
    work solved = job.snap;
    solved.nonce = nonce;
    memcpy(solved.pow_hash.data(), digests_[nonce - first_], 32);
    solved.is_devfee = fee ? 1 : 0;
    if (share_flood_blocked(solved)) return;  // too easy a target: neither logged nor queued
    if (fee)
      log_printf(LOG_INFO, "\033[38;5;214m[CPU Thread %d] found DEVFEE solution with nonce %lu",
                 id_, static_cast<unsigned long>(nonce));
    else
      log_printf(LOG_INFO,
                 "\033[22;37m[CPU Thread %d] \033[01;32m found USER solution with nonce %lu", id_,
                 static_cast<unsigned long>(nonce));
    queue_submission(&thr_info[id_], solved);
  }

  bool stop() override { return restart_.load(std::memory_order_relaxed) != 0; }

 private:
  int id_;
  scan_job& user_;
  scan_job& fee_;
  std::atomic<uint8_t>& restart_;
  uint64_t first_ = 0;                       // first nonce of the last batch
  uint8_t digests_[nonce_scan_batch][32] = {};  // its digests
};

}  // namespace

void nonce_mode_publish_user_work(const work& w) {
  mutex_lock guard(nonce_mode_user_work.lock);
  nonce_mode_user_work.w = w;
  nonce_mode_user_work.available = true;
}

void nonce_mode_publish_devfee_work(const work& w) {
  mutex_lock guard(nonce_mode_devfee_work.lock);
  nonce_mode_devfee_work.w = w;
  nonce_mode_devfee_work.available = true;
}

void nonce_mode_clear() {
  for (nonce_slot* slot : {&nonce_mode_user_work, &nonce_mode_devfee_work}) {
    mutex_lock guard(slot->lock);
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
  // Without a fee in this build there is nothing to miss.
  if (!fee_available && fee_shared.devfee_enabled.load(std::memory_order_relaxed)) warn_fee_unavailable();

  user.prepare();
  if (fee_available) fee.prepare();
  if (restart_flag(id).load(std::memory_order_relaxed)) return;

  // Restarts come for every accepted share too, not only for new jobs; a thread that comes back
  // to the same user job carries on after its last cycle instead of hashing the same nonces again.
  thread_local std::string resume_job;
  thread_local uint64_t resume_nonce_base = 0;
  thread_local uint64_t resume_base = 0;
  // The on/off decision outlives the call: calls are often far shorter than a cycle (every accepted
  // share restarts them), and a decision reset to "on" each time would keep the fee share at the
  // top of the band instead of inside it.
  thread_local bool decision = true;
  uint64_t base = nonce_first_base(user.snap.nonce_base, id, gpu_thread_count);
  if (resume_job == user.snap.vek_job_id && resume_nonce_base == user.snap.nonce_base)
    base = resume_base;

  hoohash_scan_io io(id, user, fee);
  resume_base = nonce_scan_cycles(id, base, nonce_cycle_step(cpu_thread_count, thread_count),
                                  fee_available, decision, io, hashes_done);
  resume_job = user.snap.vek_job_id;
  resume_nonce_base = user.snap.nonce_base;
}
