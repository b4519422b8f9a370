// Nonce-mode arithmetic: the fee percentage, the hysteresis decision and the layout of each cycle.
#include "fee/nonce_scan.h"

double nonce_fee_percent(uint64_t user_attempts, uint64_t devfee_attempts) {
  uint64_t total = user_attempts + devfee_attempts;
  if (total == 0) return 0.0;
  return 100.0 * static_cast<double>(devfee_attempts) / static_cast<double>(total);
}

bool nonce_fee_decision(double percent, bool previous) {
  if (percent > nonce_fee_off_percent) return false;
  if (percent < nonce_fee_on_percent) return true;
  return previous;
}

nonce_cycle_plan nonce_plan_cycle(bool fee_available, bool decision, unsigned parity) {
  nonce_cycle_plan plan;
  plan.fee_slice = fee_available && decision;
  plan.user_len = plan.fee_slice ? nonce_cycle_length - nonce_fee_slice : nonce_cycle_length;
  plan.fee_first = plan.fee_slice && (parity & 1u) != 0;
  return plan;
}

uint64_t nonce_first_base(uint64_t nonce_base, int id, int gpu_threads) {
  int index = id - gpu_threads;
  if (index < 0) index = id;
  return nonce_base + nonce_cycle_length * static_cast<uint64_t>(index);
}

uint64_t nonce_cycle_step(int cpu_threads, int all_threads) {
  int step = cpu_threads > 0 ? cpu_threads : all_threads;
  if (step < 1) step = 1;
  return nonce_cycle_length * static_cast<uint64_t>(step);
}
