// The lane kernels' Z test (frac(acc * 2^-10) <= 0.02, scalar and each vector form) against the
// reference's next_z on every magnitude a row sum can reach: a row sum is at most 64 transform
// terms of 15 * e^sqrt(2) * 1234 < 76,200 each, so below 4.9e6 < 2^23.
#include "algo/hoohash_lanes_z.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "algo/hoohash_batch.h"
#include "algo/hoohash_element.h"
#include "algo/hoohash_lanes.h"

namespace {

// Where the test can go wrong: around multiples of 1024 (where floor steps) and around
// 1024k + 20.48 (where Z crosses 0.02), 40 doubles either side, for every k up to 2^23 / 1024;
// then random doubles of every binade from the smallest subnormal up to 2^26.
std::vector<double> reachable_accumulators() {
  std::vector<double> out;
  const double edge = hoohash::transform_threshold * 1024.0;  // exact: a power-of-two scaling
  for (int k = 0; k <= (1 << 13); ++k)
    for (double centre : {1024.0 * k, 1024.0 * k + edge, 1024.0 * k + 1024.0}) {
      double up = centre, down = centre;
      for (int step = 0; step < 40; ++step) {
        out.push_back(up);
        if (down > 0) out.push_back(down);
        up = std::nextafter(up, INFINITY);
        down = std::nextafter(down, 0.0);
      }
    }
  std::mt19937_64 rng(20260101);
  for (int exponent = -1074; exponent < 26; ++exponent)
    for (int k = 0; k < 600; ++k) {
      const uint64_t mantissa = rng() & ((1ULL << 52) - 1);
      double x = std::ldexp(1.0 + std::ldexp((double)mantissa, -52), exponent);
      if (exponent < -1022) x = std::ldexp((double)(rng() >> 12), -1074);  // subnormals
      out.push_back(x);
    }
  out.push_back(0.0);
  return out;
}

TEST(lanes_z, equals_the_reference_z_bit_for_bit_on_every_reachable_magnitude) {
  const std::vector<double> accs = reachable_accumulators();
  size_t transforms = 0, mismatches = 0;
  for (double acc : accs) {
    const double want = hoohash::next_z(acc);
    const double got = hoohash::lanes_z(acc);
    transforms += hoohash::takes_transform(want);
    if (std::memcmp(&want, &got, 8) != 0 && ++mismatches <= 5)
      ADD_FAILURE() << "acc " << acc << " (" << std::hexfloat << acc << "): reference " << want
                    << ", kernels " << got;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(transforms, accs.size() / 20) << "the boundaries were covered from both sides";
}

TEST(lanes_z, vector_forms_decide_as_the_reference) {
  const std::vector<double> accs = reachable_accumulators();
  std::vector<uint8_t> want(accs.size()), got(accs.size());
  for (size_t k = 0; k < accs.size(); ++k)
    want[k] = hoohash::takes_transform(hoohash::next_z(accs[k]));
  struct form {
    hoohash_path path;
    void (*test)(const double*, int, uint8_t*);
  };
  int checked = 0;
  for (const form& f : {form{hoohash_path::avx2, hoohash_lanes_avx2_z_test},
                        form{hoohash_path::avx512, hoohash_lanes_avx512_z_test}}) {
    if (!hoohash_path_supported(f.path)) continue;
    ++checked;
    f.test(accs.data(), (int)accs.size(), got.data());
    size_t mismatches = 0;
    for (size_t k = 0; k < accs.size(); ++k)
      if (got[k] != want[k] && ++mismatches <= 5)
        ADD_FAILURE() << hoohash_path_name(f.path) << ": acc " << std::hexfloat << accs[k];
    EXPECT_EQ(mismatches, 0u) << hoohash_path_name(f.path);
  }
  if (!checked) GTEST_SKIP() << "no SIMD path on this CPU";
}

}  // namespace
