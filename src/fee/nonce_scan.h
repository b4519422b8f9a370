// Nonce-mode fee scan: CPU threads mine the user job and, in a fixed slice of each cycle, the fee
// job.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algo/hoohash_batch.h"

struct work;

// Nonces per cycle and the fee slice at its end.
constexpr uint64_t nonce_cycle_length = 10000;
constexpr uint64_t nonce_fee_slice = 150;
// Fee share of attempts (percent) above which a thread stops, and below which it resumes, fee
// slices.
constexpr double nonce_fee_off_percent = 1.504;
constexpr double nonce_fee_on_percent = 1.488;

// Publishes the latest user job for nonce-mode scanning (user connection thread, on each new job).
void nonce_mode_publish_user_work(const work& w);
// Publishes the latest fee job and marks it available (fee connection thread).
void nonce_mode_publish_devfee_work(const work& w);
// Forgets both published jobs (tests; and the user side on a session reset).
void nonce_mode_clear();

// Fee percentage of attempts and the per-thread on/off decision with its hysteresis band.
double nonce_fee_percent(uint64_t user_attempts, uint64_t devfee_attempts);
bool nonce_fee_decision(double percent, bool previous);

// One cycle's layout: how many user nonces, whether the fee slice runs, and whether it runs first.
struct nonce_cycle_plan {
  uint64_t user_len = nonce_cycle_length;
  bool fee_slice = false;
  bool fee_first = false;
};
nonce_cycle_plan nonce_plan_cycle(bool fee_available, bool decision, unsigned parity);

// First nonce of thread `id`'s first cycle, and the step between its cycles.
uint64_t nonce_first_base(uint64_t nonce_base, int id, int gpu_threads);
uint64_t nonce_cycle_step(int cpu_threads, int all_threads);

// Nonces per hash call: one call of the widest hashing kernel. The restart flag is checked between
// calls, so a restart stops a thread within one batch.
constexpr uint64_t nonce_scan_batch = hoohash_scan_chunk;

// What the cycle loop asks of its caller: hash a batch of consecutive nonces of the user or the fee
// job (meets[k]: nonce first + k meets that job's target), take a solution from the last batch,
// and whether to stop now (restart flag).
class nonce_scan_io {
 public:
  virtual ~nonce_scan_io() = default;
  virtual void hash(bool fee, uint64_t first, size_t count, bool* meets) = 0;
  virtual void found(bool fee, uint64_t nonce) = 0;
  virtual bool stop() = 0;
};

// The cycle loop: from base, one cycle per step, until io.stop() (asked before every batch). Adds
// every hash to the shared attempt counters; hashes_done counts user hashes. decision is the
// thread's fee on/off state, carried from call to call. Returns the base of the first cycle not
// started, where a later call on the same job resumes.
uint64_t nonce_scan_cycles(int id, uint64_t base, uint64_t step, bool fee_available, bool& decision,
                           nonce_scan_io& io, uint64_t* hashes_done);

// The nonce-mode scan for Hoohash on the CPU: returns when the thread's restart flag is set (or
// at once when there is no user job). hashes_done counts user hashes only.
void hoohash_nonce_scan(int id, uint64_t* hashes_done);
