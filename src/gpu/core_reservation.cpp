// CPU cores reserved for pinned GPU control threads.
#include "gpu/core_reservation.h"

#include <algorithm>

#include "core/log.h"
#include "core/probe.h"
#include "core/runtime.h"

// Example: gpus 3, physical_cores 4, logical_cpus 8 gives threads_per_core 2, reserved min(2, 8) =
// 2, cores_taken 1 and free_for_cpu 2 * 3 = 6.
gpu_core_reservation gpu_plan_core_reservation(int gpus, int physical_cores, int logical_cpus) {
  gpu_core_reservation plan;
  logical_cpus = std::max(logical_cpus, 1);
  // With an unknown core count each logical CPU counts as a core, so threads_per_core becomes 1.
  if (physical_cores < 1) physical_cores = logical_cpus;
  plan.threads_per_core = std::max(logical_cpus / physical_cores, 1);
  plan.reserved = std::min((gpus + 1) / 2, logical_cpus);
  // Rounds the reserved logical CPUs up to whole cores, so a core with any GPU thread on it is
  // left out of free_for_cpu.
  const int cores_taken = (plan.reserved + plan.threads_per_core - 1) / plan.threads_per_core;
  plan.free_for_cpu = plan.threads_per_core * (physical_cores - cores_taken);
  return plan;
}

void gpu_log_core_reservation(int gpus) {
  const core_counts counts = read_core_counts();
  // Falls back to cpu_count when the probe reports no logical threads.
  const int logical = counts.logical_threads > 0 ? counts.logical_threads : cpu_count;
  const gpu_core_reservation plan = gpu_plan_core_reservation(gpus, counts.physical_cores, logical);
  log_printf(LOG_INFO,
             "\033[38;5;214m%d GPU(s) will use the last %d CPU core(s) (%d GPUs per core)", gpus,
             plan.reserved, 2);
  // A result below 1 means no core is free of GPU threads, so the recommendation is replaced by
  // the warning.
  if (plan.free_for_cpu < 1)
    log_printf(LOG_WARNING,
               "\033[38;5;214mAll physical cores reserved for GPU control threads. CPU mining not "
               "recommended.");
  else
    log_printf(LOG_INFO,
               "\033[38;5;214mRecommendation: use --cpu-threads %d for CPU mining (L1 cache not "
               "touched by GPUs)",
               plan.free_for_cpu);
}
