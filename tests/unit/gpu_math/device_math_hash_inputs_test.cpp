// gpu_device_math on the arguments the hash feeds it: angles from random jobs, digests and nonces
// through the banded adjustment, and exp of the sum of their sine and cosine.
#include <gtest/gtest.h>

#include <cmath>

#include "device_math_support.h"

namespace {

using device_math_support::ulp_error;

constexpr double max_ulp = 0.51;
constexpr int draws = 300000;

TEST(device_math_hash_inputs, errors_within_bound) {
  const gpu_device_math math;
  device_math_support::hash_angle_source angles(0x5eed);
  double worst_sin = 0.0, worst_cos = 0.0, worst_exp = 0.0;
  int sin_cos_band = 0;
  for (int i = 0; i < draws; ++i) {
    double sel = 0.0;
    const double x = angles.next(&sel);
    double s = 0.0, c = 0.0;
    math.sin_cos(x, &s, &c);
    ASSERT_EQ(device_math::bits_of(math.sin(x)), device_math::bits_of(s)) << std::hexfloat << x;
    const __float128 sq = sinq((__float128)x), cq = cosq((__float128)x);
    worst_sin = std::fmax(worst_sin, ulp_error(s, sq));
    worst_cos = std::fmax(worst_cos, ulp_error(c, cq));
    // exp's argument as the transform path forms it: our own sine plus cosine.
    worst_exp = std::fmax(worst_exp, ulp_error(math.exp(s + c), expq((__float128)(s + c))));
    if (hoohash::band_takes_sin_cos(sel)) ++sin_cos_band;
  }
  EXPECT_LE(worst_sin, max_ulp);
  EXPECT_LE(worst_cos, max_ulp);
  EXPECT_LE(worst_exp, max_ulp);
  // The draw reaches each band (a third of the angles pick sin and cos).
  EXPECT_GT(sin_cos_band, draws / 4);
  EXPECT_LT(sin_cos_band, draws / 2);
  RecordProperty("max_ulp_sin", std::to_string(worst_sin));
  RecordProperty("max_ulp_cos", std::to_string(worst_cos));
  RecordProperty("max_ulp_exp", std::to_string(worst_exp));
}

}  // namespace
