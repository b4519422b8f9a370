// The autotuner's searches as pure functions: the candidate grids, batch scaling, scoring and the
// fallback. The device is reached only through the callbacks of autotune_probe, so tests drive
// the searches with a model of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// The tuned geometry; also the content of the cache file. Zeroed means "no result".
struct autotune_result {
  int32_t threads_per_block = 0;
  int32_t num_blocks = 0;
  double best_hashrate = 0;  // hashes per second
  double median_time = 0;    // seconds
  double stddev_time = 0;    // always 0 from a search (kept for the file format)
  int32_t batch_size = 0;    // hashes per launch
  double warp_fill = 0;      // 0..1
};

// What the searches need to know about the device.
struct autotune_device {
  int warp_size = 32;  // 32 when the driver reports 0
  int max_threads_per_block = 1024;
  int max_threads_per_sm = 2048;
  int sms = 1;
  bool datacentre = false;  // is_datacentre_gpu's verdict (the fast search's variants)
};

// One measured geometry.
struct autotune_candidate {
  int threads_per_block = 0;
  int blocks_per_sm = 0;
  int oversubscription = 1;
  int64_t blocks = 0;
  uint64_t batch = 0;
  double hashrate = 0;
  double median_time = 0;
  double warp_fill = 0;
};

// The device and the clock, as the searches see them.
struct autotune_probe {
  // Resident blocks per SM of the mining kernel at this block size (shared memory of 36 bytes a
  // thread); any value below 1 counts as 1.
  std::function<int(int threads_per_block)> occupancy;
  // One timed launch: elapsed seconds (negative on failure) and the hashes the kernel reports.
  std::function<double(int64_t blocks, int threads_per_block, uint64_t hashes, uint64_t* done)>
      time_launch;
  // Monotonic seconds.
  std::function<double()> now;
  // Reports: each measured candidate (with whether it became the best), the progress line.
  std::function<void(const autotune_candidate&, bool best)> on_candidate;
  std::function<void(int percent, double remaining_seconds)> on_progress;
};

struct autotune_outcome {
  bool found = false;  // false: no valid candidate (the caller uses the fallback)
  autotune_candidate best;
  size_t tested = 0;       // valid candidates
  int configurations = 0;  // the full search's announced count
};

// Batch multiplier from a calibration launch of `calibration_ms`: aims one launch at 90-140 ms.
double autotune_batch_multiplier(double calibration_ms);
// Hashes per timed launch: at least one per thread, else the calibration hashes times the
// multiplier, rounded to the nearest integer.
uint64_t autotune_batch_size(uint64_t threads, uint64_t calibration_hashes, double calibration_ms);
// Warp occupancy of an SM: blocks per SM times warps per block over the SM's warp slots, at most 1.
double autotune_warp_fill(int blocks_per_sm, int threads_per_block, int warp_size,
                          int max_threads_per_sm);
// blocks_per_sm x sms x oversubscription, or without the oversubscription beyond 2^31 - 1.
int64_t autotune_grid_blocks(int blocks_per_sm, int sms, int oversubscription);

// Whether candidate c replaces the best so far b. `datacentre_fast`: the fast search's variant
// for data-centre GPUs (a bonus for larger blocks, larger blocks win the tie-break).
bool autotune_better(const autotune_candidate& c, const autotune_candidate& b,
                     bool datacentre_fast);

// Every multiple of the warp size from one warp to min(1024, max threads per block).
std::vector<int> autotune_full_block_sizes(const autotune_device& device);
// The full search's configuration count: 4 x occ(t) summed over the block sizes.
int autotune_count_configurations(const autotune_device& device, const autotune_probe& probe);

// The full search over every block size, blocks per SM up to the occupancy and oversubscription
// 1-4; stops once budget_seconds (0: none) have passed since `started`.
autotune_outcome autotune_full_search(const autotune_device& device, const autotune_probe& probe,
                                      double budget_seconds, double started);
// The fast search (--old-autotuner) over a fixed list of block sizes, in one or two passes.
autotune_outcome autotune_fast_search(const autotune_device& device, const autotune_probe& probe,
                                      double budget_seconds, double started);

// The geometry used when no candidate was valid: 128 threads, one row of occupancy-limited
// blocks per SM, a batch of 10,000 hashes.
autotune_result autotune_fallback(int sms, int occupancy_at_128);

// The record the search returns for its best candidate.
autotune_result autotune_result_from(const autotune_candidate& best);
