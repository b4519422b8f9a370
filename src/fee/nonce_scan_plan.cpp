// Nonce-mode arithmetic: the fee percentage, the hysteresis decision and the layout of each cycle.
#include "fee/fee_window.h"
#include "fee/nonce_scan.h"

// With no attempts yet the share is 0, below the on threshold, so slices start on. Example: 9,850
// user and 150 fee attempts give 1.5.
double nonce_fee_percent(uint64_t user_attempts, uint64_t devfee_attempts) {
  uint64_t total = user_attempts + devfee_attempts;
  if (total == 0) return 0.0;
  return 100.0 * static_cast<double>(devfee_attempts) / static_cast<double>(total);
}

// Between the two thresholds the previous state holds: 1.51 turns slices off, 1.48 turns them on,
// and 1.495 keeps whichever was set.
bool nonce_fee_decision(double percent, bool previous) {
  if (percent > nonce_fee_off_percent) return false;
  if (percent < nonce_fee_on_percent) return true;
  return previous;
}

nonce_cycle_plan nonce_plan_cycle(bool fee_available, bool decision, unsigned parity) {
  nonce_cycle_plan plan;
  plan.fee_slice = fee_available && decision;
  // With the slice on, the fee job takes base + 9,850 to base + 9,999 and the user job the first
  // 9,850 nonces; odd parity only moves the slice earlier in time, never to other nonces.
  plan.user_len = plan.fee_slice ? nonce_cycle_length - nonce_fee_slice : nonce_cycle_length;
  plan.fee_first = plan.fee_slice && (parity & 1u) != 0;
  return plan;
}

uint64_t nonce_first_base(uint64_t nonce_base, int id, int gpu_threads) {
  // CPU threads are numbered after the GPU ones, and an id below the GPU count is used as is.
  // Example: with two GPU threads, id 3 gets index 1 and a first base of nonce_base + 10,000.
  int index = id - gpu_threads;
  if (index < 0) index = id;
  return nonce_base + nonce_cycle_length * static_cast<uint64_t>(index);
}

uint64_t nonce_cycle_step(int cpu_threads, int all_threads) {
  // Example: four CPU threads with indices 0 to 3 step 40,000, so their cycles interleave without
  // overlap; the step is never 0.
  int step = cpu_threads > 0 ? cpu_threads : all_threads;
  if (step < 1) step = 1;
  return nonce_cycle_length * static_cast<uint64_t>(step);
}

namespace {

// Hashes count nonces from first, a batch at a time; false when io.stop() cut the run short.
bool scan_range(nonce_scan_io& io, bool fee, uint64_t first, uint64_t count,
                uint64_t* hashes_done) {
  bool meets[nonce_scan_batch];
  for (uint64_t i = 0; i < count; i += nonce_scan_batch) {
    if (io.stop()) return false;
    const uint64_t n = count - i < nonce_scan_batch ? count - i : nonce_scan_batch;
    io.hash(fee, first + i, n, meets);
    if (fee) {
      fee_shared.devfee_nonce_attempts.fetch_add(n, std::memory_order_relaxed);
    } else {
      fee_shared.user_nonce_attempts.fetch_add(n, std::memory_order_relaxed);
      *hashes_done += n;
    }
    // Solutions are taken right after their batch, while io still holds that batch's digests.
    for (uint64_t k = 0; k < n; k++)
      if (meets[k]) io.found(fee, first + i + k);
  }
  return true;
}

}  // namespace

uint64_t nonce_scan_cycles(int id, uint64_t base, uint64_t step, bool fee_available, bool& decision,
                           nonce_scan_io& io, uint64_t* hashes_done) {
  // Threads of different parity start with the slice at opposite ends, and each thread then
  // alternates from cycle to cycle.
  unsigned parity = static_cast<unsigned>(id) & 1u;
  while (!io.stop()) {
    double percent = nonce_fee_percent(fee_shared.user_nonce_attempts.load(std::memory_order_relaxed),
                                       fee_shared.devfee_nonce_attempts.load(std::memory_order_relaxed));
    decision = nonce_fee_decision(percent, decision);
    const nonce_cycle_plan plan = nonce_plan_cycle(fee_available, decision, parity);
    const uint64_t fee_first_nonce = base + plan.user_len;
    bool completed = true;
    if (plan.fee_first)
      completed = scan_range(io, true, fee_first_nonce, nonce_fee_slice, hashes_done);
    if (completed) completed = scan_range(io, false, base, plan.user_len, hashes_done);
    if (completed && plan.fee_slice && !plan.fee_first)
      completed = scan_range(io, true, fee_first_nonce, nonce_fee_slice, hashes_done);
    // The base advances even when the cycle was cut short, so a resumed call skips the interrupted
    // cycle rather than redoing it.
    base += step;
    if (!completed) break;
    parity ^= 1u;
  }
  return base;
}
