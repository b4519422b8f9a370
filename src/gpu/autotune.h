// The autotuner: chooses a GPU's launch geometry for the Hoohash kernel by timing the real kernel
// over a grid of candidates (the full search, cached per GPU model and slot next to the program)
// or over a short fixed list (the fast search of --old-autotuner, never cached).
#pragma once

#include <cstdint>
#include <string>

#include "algo/hoohash.h"
#include "gpu/autotune_search.h"
#include "gpu/driver_api.h"

struct gpu_ctx;

// What the autotuner reads from the device.
struct autotune_device_info {
  std::string name;
  int major = 0;
  int minor = 0;
  int sms = 1;
  int warp_size = 32;  // 32 when the driver reports 0
  int max_threads_per_block = 1024;
  int max_threads_per_sm = 2048;
  int registers_per_sm = 65536;  // 65,536 when the driver reports 0 or less
};
autotune_device_info autotune_read_device(cu_device device);

// One timing launch of the Hoohash kernel on the GPU whose record is ctx (CUDA device index
// device_index): elapsed seconds, -1 on any failure; *hashes_done the kernel's hash count (0 on
// failure). The time comes from the driver's events when it has them.
double time_kernel_batch(int device_index, int64_t blocks, int threads_per_block, uint64_t hashes,
                         gpu_ctx& ctx, uint64_t* hashes_done);

// Compute capability 9 or later, more than 131,071 registers per SM, or a data-centre model name;
// sets the fee's datacentre_gpu flag when true (and logs the first time).
bool is_datacentre_gpu(const std::string& name, int major, int registers_per_sm);

// VEK_AT_MAX_SECS: the search's time budget in seconds, 0 for none (also for text that is not a
// non-negative decimal number).
double autotune_budget_seconds(const char* text);

// The full search (cache first unless --reset-autotune) and the fast search, for CUDA device
// device_index; `matrix` is the current job's, uploaded with it before the timing launches.
// A zeroed record: the GPU has no loaded module.
autotune_result autotune(int device_index, const hoohash_matrix& matrix);
autotune_result autotune_fast(int device_index, const hoohash_matrix& matrix);
// The one the settings choose: the fast search with --old-autotuner, else the full one.
autotune_result gpu_autotune(int device_index, const hoohash_matrix& matrix);
