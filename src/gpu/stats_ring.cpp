// The statistics window's arithmetic.
#include "gpu/stats_ring.h"

// The slot at write_index is overwritten, so once the window is full the oldest sample is
// replaced; write_index then always points at the oldest sample, and fill stops growing at
// gpu_stats_ring_size.
void gpu_stats_ring::append(const gpu_stats_sample& sample) {
  samples[write_index] = sample;
  write_index = (write_index + 1) % gpu_stats_ring_size;
  if (fill < gpu_stats_ring_size) fill++;
}

const gpu_stats_sample& gpu_stats_ring::at(int i) const {
  // While the window fills, the oldest sample sits at index 0; once full it sits at write_index.
  // With write_index 5 in a full ring, at(0) is samples[5] and at(599) is samples[4].
  const int oldest_index = fill < gpu_stats_ring_size ? 0 : write_index;
  return samples[(oldest_index + i) % gpu_stats_ring_size];
}

double gpu_step_rate_khs(uint64_t hashes, uint64_t previous_hashes, double kernel_seconds,
                         double previous_kernel_seconds) {
  const double seconds = kernel_seconds - previous_kernel_seconds;
  // A counter that did not grow gives 0 instead of a wrapped unsigned difference; the negated
  // comparison also turns a NaN time into 0.
  if (hashes <= previous_hashes || !(seconds > 0)) return 0;
  return static_cast<double>(hashes - previous_hashes) / seconds / 1000.0;
}

double gpu_window_rate_khs(const gpu_stats_ring& ring) {
  if (ring.fill < 2) return 0;
  const gpu_stats_sample& first = ring.oldest();
  const gpu_stats_sample& last = ring.newest();
  const double seconds = last.kernel_seconds - first.kernel_seconds;
  if (!(seconds > 0) || last.hashes < first.hashes) return 0;
  return static_cast<double>(last.hashes - first.hashes) / seconds / 1000.0;
}

double gpu_window_power_w(const gpu_stats_ring& ring) {
  if (ring.fill == 0) return 0;
  if (ring.fill == 1) return ring.newest().power_w;
  const double span = ring.newest().time - ring.oldest().time;
  if (!(span > 0)) return ring.newest().power_w;
  double energy = 0;
  for (int i = 0; i + 1 < ring.fill; i++) {
    const gpu_stats_sample& a = ring.at(i);
    const gpu_stats_sample& b = ring.at(i + 1);
    const double dt = b.time - a.time;
    // Each pair adds its trapezoid: 100 W then 120 W one second apart add 110 J. Dividing the
    // energy by the span gives the time-weighted mean.
    if (dt > 0) energy += (a.power_w + b.power_w) * 0.5 * dt;
  }
  return energy / span;
}

double gpu_smoothed_rate(double old_rate, double rate) {
  // Old 10 and new 20 give 10 * 0.8 + 20 * 0.2 = 12. An old rate of 0 or below takes the new rate
  // unchanged.
  return old_rate > 0 ? old_rate * 0.8 + rate * 0.2 : rate;
}
