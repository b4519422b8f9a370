// The fake devices' launch-time model (see the header).
#include "fake_launch_timing.h"

#include <algorithm>
#include <cmath>

#include "gpu/kernels/mining_kernel_common.h"

namespace {

// Accepts ASCII digits only, rejecting empty text, signs and spaces; at most 10 digits keeps n
// below 2^64, so the loop cannot overflow before the bound check.
bool parse_bounded(std::string_view text, uint64_t high, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > high) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

// With sat_warps 16 and thrash_pct 25: 8 warps give 0.5, 16 give 1, and 32 give 1 / (1 + 0.25 × 1)
// = 0.8.
double efficiency(const fake_timing_model& model, double warps) {
  const double saturated = model.sat_warps;
  const double hidden = std::min(1.0, warps / saturated);
  const double excess = std::max(0.0, warps - saturated) / saturated;
  return hidden / (1 + model.thrash_pct / 100.0 * excess);
}

}  // namespace

std::optional<bool> fake_timing_field(std::string_view key, std::string_view value,
                                      fake_timing_model* model) {
  if (key == "ns_per_hash")
    return parse_bounded(value, 1000000000, &model->ns_per_hash) && model->ns_per_hash > 0;
  if (key == "sat_warps")
    return parse_bounded(value, 64, &model->sat_warps) && model->sat_warps > 0;
  if (key == "thrash_pct") return parse_bounded(value, 1000, &model->thrash_pct);
  if (key == "launch_us") return parse_bounded(value, 1000000, &model->launch_us);
  // Empty means the key is not a model field, so the caller can try its other keys.
  return std::nullopt;
}

uint64_t fake_modelled_hashes(const fake_launch_shape& shape) {
  const uint64_t threads = shape.grid * shape.block;
  // Every thread does the same whole number of rounds, so the reported count rounds the request up
  // to a multiple of the thread count.
  return mining_rounds(shape.hashes_asked, threads) * threads;
}

uint64_t fake_modelled_ns(const fake_timing_model& model, const fake_launch_shape& shape) {
  // sms and occupancy are clamped to 1 so the divisions below cannot be by zero.
  const uint64_t sms = std::max(1u, shape.sms);
  const uint64_t occupancy = static_cast<uint64_t>(std::max(1, shape.blocks_per_sm));
  // Warps round up: a block of 48 threads keeps 2 warps.
  const uint64_t warps_per_block = (shape.block + 31) / 32;
  const double rounds =
      static_cast<double>(mining_rounds(shape.hashes_asked, shape.grid * shape.block));
  auto wave_ns = [&](uint64_t resident_blocks) {
    const double warps = static_cast<double>(resident_blocks * warps_per_block);
    return rounds * warps * 32 * model.ns_per_hash * static_cast<double>(sms) /
           efficiency(model, warps);
  };
  // The busiest SM gets ceil(grid / sms) blocks: grid 10 on 4 SMs gives 3, which at occupancy 2 is
  // one full wave of 2 blocks plus a partial wave of 1.
  const uint64_t per_sm = (shape.grid + sms - 1) / sms;
  double ns =
      model.launch_us * 1000.0 + static_cast<double>(per_sm / occupancy) * wave_ns(occupancy);
  if (per_sm % occupancy != 0) ns += wave_ns(per_sm % occupancy);
  // Capped below the uint64_t range so the conversion cannot overflow, and rounded to the nearest
  // nanosecond.
  return ns >= 9.0e18 ? uint64_t{9000000000000000000u} : static_cast<uint64_t>(std::llround(ns));
}

void fake_timing_launch_body(const gpu_host_launch& launch, uint64_t first_thread,
                             uint64_t end_thread) {
  // Parameters 3 and 4: the hash counter and the hashes asked (kernel_abi.h).
  uint64_t* counter = *static_cast<uint64_t**>(launch.parameters[3]);
  const uint64_t asked = *static_cast<uint64_t*>(launch.parameters[4]);
  const uint64_t rounds = mining_rounds(asked, uint64_t{launch.grid} * launch.block);
  // Each slice adds rounds × its thread count; the slices together add exactly
  // fake_modelled_hashes. Relaxed atomics suffice because slices run concurrently and only the sum
  // matters.
  __atomic_fetch_add(counter, rounds * (end_thread - first_thread), __ATOMIC_RELAXED);
}
