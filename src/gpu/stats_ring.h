// The statistics window of one GPU: 600 one-second samples, and the rate, average power and
// maturity derived from them.
#pragma once

#include <cstdint>

constexpr int gpu_stats_ring_size = 600;  // ten minutes of one-second samples

struct gpu_stats_sample {
  double time = 0;            // seconds (monotonic)
  uint64_t hashes = 0;        // cumulative
  double kernel_seconds = 0;  // cumulative time the kernels ran
  double power_w = 0;
};

struct gpu_stats_ring {
  gpu_stats_sample samples[gpu_stats_ring_size];
  int write_index = 0;
  int fill = 0;  // at most gpu_stats_ring_size

  void clear() { write_index = fill = 0; }
  void append(const gpu_stats_sample& sample);
  // The i-th sample from the oldest (0 <= i < fill).
  const gpu_stats_sample& at(int i) const;
  const gpu_stats_sample& oldest() const { return at(0); }
  const gpu_stats_sample& newest() const { return at(fill - 1); }
  // A full window: "(mature)" instead of "(still learning)".
  bool mature() const { return fill >= gpu_stats_ring_size; }
};

// kH/s between two readings of the counters: hashes per kernel second, 0 unless both differences
// are positive. The rate follows the kernels' own time, so pauses between launches do not lower it.
double gpu_step_rate_khs(uint64_t hashes, uint64_t previous_hashes, double kernel_seconds,
                         double previous_kernel_seconds);
// kH/s over the whole window (oldest to newest sample); 0 when the kernel time did not grow.
double gpu_window_rate_khs(const gpu_stats_ring& ring);
// Average power over the window by the trapezoid rule (pairs whose time does not advance are
// left out); the sample itself with one sample, the newest when the window spans no time, 0 when
// empty.
double gpu_window_power_w(const gpu_stats_ring& ring);
// The smoothed rate: the first rate as is, then 0.8 * old + 0.2 * new.
double gpu_smoothed_rate(double old_rate, double rate);
