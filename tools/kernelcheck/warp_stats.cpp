// Traces which elements of each lane take the transform path, with the host's reference
// arithmetic (the same decisions every implementation makes), and tallies them per warp step.
#include "warp_stats.h"

#include <cstring>
#include <memory>

#include "algo/hoohash_element.h"
#include "algo/hoohash_math.h"
#include "gpu/kernels/hoohash_matrix_stage.h"

namespace {

constexpr int lanes = 32;
constexpr int no_transform = -1;

// band[k]: the band element k of this lane transforms in, or no_transform; returns the element
// after which the lane stops (the end of the row that passed the transform limit, or 4096).
int trace_lane(const uint32_t digest_words[8], uint64_t nonce, const hoohash_matrix& matrix,
               int8_t band[4096]) {
  const hoohash_host_math math = hoohash_math_current();
  uint32_t seed = 0;
  for (int w = 0; w < 8; ++w) seed ^= digest_words[w];
  const double p = (double)kernel_bswap32(seed);
  const double n8 = (double)(nonce & 0xFF);
  double z = 0.0;
  int transforms = 0;
  for (int i = 0; i < 64; ++i) {
    double acc = 0.0;
    for (int j = 0; j < 64; ++j) {
      const uint32_t word = digest_words[j / 8];
      const double v = (double)((word >> (4 * ((j % 8) ^ 1))) & 0xFu);
      const int k = i * 64 + j;
      const double m = matrix.m[k];
      double d;
      band[k] = no_transform;
      if (hoohash::takes_transform(z)) {
        const double angle = ((m * p) * v) + n8;
        double adjusted = 0.0, sel = 0.0;
        hoohash::adjust_angle(angle, &adjusted, &sel);
        band[k] = hoohash::band_takes_sin_cos(sel) ? 0 : hoohash::band_needs_sine(sel) ? 1 : 2;
        d = hoohash::transform_term_from_factor(v, hoohash::band_factor(sel, adjusted, math));
        ++transforms;
      } else {
        d = hoohash::plain_term(hoohash::scaled_element(m), v);
      }
      acc = acc + d;
      z = hoohash::next_z(acc);
    }
    if (transforms > hoohash_max_transforms) return (i + 1) * 64;
  }
  return 4096;
}

}  // namespace

void warp_stats_add(const uint8_t pre_pow_hash[32], uint64_t timestamp,
                    const hoohash_matrix& matrix, uint64_t first, warp_tally* tally) {
  auto band = std::make_unique<int8_t[][4096]>(lanes);
  int end[lanes];
  uint32_t block[16] = {};
  for (int w = 0; w < 8; ++w) memcpy(&block[w], pre_pow_hash + 4 * w, 4);
  block[8] = (uint32_t)timestamp;
  block[9] = (uint32_t)(timestamp >> 32);
  uint32_t cv[8];
  kernel_hoohash::header_first_block(block, cv);
  for (int lane = 0; lane < lanes; ++lane) {
    const uint64_t nonce = first + lane;
    const uint32_t tail[4] = {0, 0, (uint32_t)nonce, (uint32_t)(nonce >> 32)};
    uint32_t digest[8];
    kernel_hoohash::header_last_block(cv, tail, digest);
    end[lane] = trace_lane(digest, nonce, matrix, band[lane]);
  }
  tally->hashes += lanes;
  for (int k = 0; k < 4096; ++k) {
    bool any = false, active = false;
    bool needed[3] = {};
    for (int lane = 0; lane < lanes; ++lane) {
      if (k >= end[lane]) continue;
      active = true;
      if (band[lane][k] == no_transform) continue;
      any = true;
      needed[band[lane][k]] = true;
      ++tally->lane_transforms;
      ++tally->band_lanes[band[lane][k]];
    }
    if (!active) break;
    ++tally->warp_steps;
    if (!any) continue;
    ++tally->steps_with_transform;
    tally->band_runs += (uint64_t)needed[0] + needed[1] + needed[2];
  }
}
