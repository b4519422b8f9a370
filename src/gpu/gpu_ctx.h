// The per-GPU records of the engine: one gpu_ctx per selected GPU (by position in the selected
// list), the disabled flags per CUDA device index and the lock that serialises error reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "core/thread_annotations.h"
#include "gpu/driver_api.h"
#include "gpu/kernels/kernel_abi.h"

constexpr int gpu_max_devices = 12;

// One pinned host buffer mapped into the device's address space.
struct gpu_mapped_buffer {
  void* host = nullptr;
  cu_device_ptr device = 0;
};

struct gpu_ctx {
  int device_index = -1;          // CUDA device index
  cu_device device = 0;
  cu_context context = nullptr;   // the device's primary context (retained during preparation)
  int capability = 0;             // major * 10 + minor
  std::string short_name;         // at most 127 characters; empty when NVML gave none
  nvml_device nvml_handle = nullptr;
  cu_module module = nullptr;
  cu_function hoohash_kernel = nullptr;
  cu_function pepew_kernel = nullptr;  // null when the image has none
  bool module_loaded = false;

  // Mapped buffers: found flag (4 bytes), result (48), hash counter (8), spare (8).
  gpu_mapped_buffer found, result, hash_counter, spare;
  bool buffers_ready = false;

  gpu_job_block job{};            // host copy of the job block
  cu_device_ptr job_device = 0;   // its device copy (96 bytes)
  uint64_t nonces_per_launch = 0;

  std::atomic<uint64_t> valid_solutions{0};
  std::atomic<uint64_t> invalid_solutions{0};
  std::atomic<uint64_t> hashes{0};
  std::atomic<uint64_t> kernel_microseconds{0};
};

// The selected GPUs, in selection order (settings.gpu_ids); entries beyond gpu_selected_count()
// are unused.
extern gpu_ctx gpu_contexts[gpu_max_devices];
int gpu_selected_count();

// Disabled flags by CUDA device index: set once, never cleared in a run; read without a lock.
bool gpu_device_disabled(int device_index);
// Sets the flag; true when this call set it (false: it was already set).
bool gpu_disable_device(int device_index);

// Serialises error reports and the disabling that goes with them across GPU threads.
extern annotated_mutex gpu_error_lock;
