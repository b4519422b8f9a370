// The fake devices' model of how long a mining launch takes on the card, from its geometry, so the
// autotuner's search has a real optimum to find. Timing launches (mode 1) of the mining kernels are
// modelled instead of run: they count the hashes the kernel would report, and the device's clock
// (what the launch's events report) advances by the modelled time; nothing sleeps for it.
//
// An SM keeps ceil(t / 32) warps of each resident block. Its throughput grows with the resident
// warps w until sat_warps hide the latency, then falls as more warps thrash the caches:
//   eff(w) = min(1, w / sat_warps) / (1 + thrash_pct / 100 * max(0, w - sat_warps) / sat_warps)
// The busiest SM gets ceil(grid / sms) blocks and runs them in waves of its occupancy; each thread
// hashes r = ceil(hashes asked / (grid * t)) nonces, and a wave of w warps lasts
//   r * w * 32 * ns_per_hash * sms / eff(w)
// (idle lanes of a partial warp cost as much as busy ones). A launch adds launch_us.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "gpu/kernels/kernel_host.h"

struct fake_timing_model {
  uint32_t ns_per_hash = 10;  // device time per hash with every SM at full throughput
  uint32_t sat_warps = 16;    // resident warps per SM that hide the latency
  uint32_t thrash_pct = 25;   // throughput lost per sat_warps of warps beyond that, in percent
  uint32_t launch_us = 5;     // fixed cost of a launch
};

// A device record's model key (ns_per_hash 1..10^9, sat_warps 1..64, thrash_pct 0..1000,
// launch_us 0..10^6, decimal digits only): empty when `key` is not one, else whether the value
// parsed.
std::optional<bool> fake_timing_field(std::string_view key, std::string_view value,
                                      fake_timing_model* model);

struct fake_launch_shape {
  unsigned sms = 1;
  int blocks_per_sm = 1;  // resident blocks per SM at this block size (below 1 counts as 1)
  uint64_t grid = 1;      // blocks
  unsigned block = 1;     // threads per block
  uint64_t hashes_asked = 0;
};

// The hashes a mining launch reports: every thread hashes the same number of nonces.
uint64_t fake_modelled_hashes(const fake_launch_shape& shape);
// The launch's modelled device time in nanoseconds.
uint64_t fake_modelled_ns(const fake_timing_model& model, const fake_launch_shape& shape);

// The host body that stands in for a timing launch of a mining kernel: adds the hashes its
// threads would have done to the launch's hash counter, hashing nothing.
void fake_timing_launch_body(const gpu_host_launch& launch, uint64_t first_thread,
                             uint64_t end_thread);
