// The per-GPU statistics the scan loops write and the API reads, kept by CUDA device index.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/thread_annotations.h"
#include "monitor/api_replies.h"

struct gpu_stats_record {
  double rate_khs = 0;
  uint64_t hashes = 0;
  uint64_t valid_solutions = 0;
  double last_update = 0;  // seconds since the epoch
};

// Writes one launch's outcome into the record of a CUDA device index (0..11).
void gpu_stats_update(int device_index, double rate_khs, uint64_t hashes_added,
                      uint64_t valid_solutions, double now_seconds);
// A copy of a record (zeroes for an index out of range).
gpu_stats_record gpu_stats_read(int device_index);
// Zeroes every record (preparation).
void gpu_stats_reset();

// The API's view: one entry per selected GPU, in selection order.
std::vector<api_gpu_values> gpu_api_values();
