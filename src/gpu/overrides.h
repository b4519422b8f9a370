// Per-GPU launch overrides from VEK_ environment variables (each looked up as NAME_GPU<n> first).
#pragma once

#include <cstdint>

struct gpu_overrides {
  bool disable_autotune = false;
  bool manual = false;
  int threads_per_block = -1;
  int blocks = -1;
  uint64_t hashes = 0;
  bool force_hashes = false;
  bool shared = false;
  int smem_per_thread = 0;
  int shared_bytes = 0;
  bool log_force = false;
};

// The environment lookup, replaceable for tests (getenv semantics: null when unset).
using gpu_env_lookup = const char* (*)(const char* name);

gpu_overrides gpu_read_overrides(int device_index, gpu_env_lookup lookup);
// The process environment as a gpu_env_lookup.
const char* gpu_process_env(const char* name);

// The geometry a loop uses when overrides are active: values below 1 take the defaults given.
void gpu_apply_override_defaults(gpu_overrides& o, int default_threads, int default_blocks);
