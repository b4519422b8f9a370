// The notice about CPU cores taken by pinned GPU control threads, and what is left for CPU mining.
#pragma once

struct gpu_core_reservation {
  int reserved = 0;          // logical CPUs the GPU control threads use (two GPUs share one)
  int threads_per_core = 1;  // logical CPUs per physical core
  int free_for_cpu = 0;      // logical CPUs left on cores no GPU thread touches
};

// physical_cores: distinct cores (0 when unknown: the logical count stands in).
gpu_core_reservation gpu_plan_core_reservation(int gpus, int physical_cores, int logical_cpus);

// Logs the reservation and the recommendation (or the warning) for gpus pinned control threads.
void gpu_log_core_reservation(int gpus);
