// The Z test of the lane kernels in three operations instead of five, and why it is the
// reference's test exactly.
//
// The reference computes Z = (floor(acc * 2^-10) * -1024 + acc) * 2^-10 and transforms when
// Z <= 0.02. The kernels compute y = acc * 2^-10 and z = y - floor(y). For every finite acc >= 0
// (every term of a row sum is >= 0, so every accumulator is) z is Z, bit for bit:
//
//   Let f = floor(y), an integer (floor is exact).
//   - f = 0: the reference adds -0 * 1024 = -0 to acc (giving acc) and scales: Z = RN(acc * 2^-10)
//     = y, and z = y - 0 = y.
//   - f >= 1: then acc >= 1024, so y = acc * 2^-10 is normal and exact, and f <= y < f + 1 <= 2f.
//     Reference: f * -1024 is exact (f < 2^53, times a power of two); acc - 1024f is exact by
//     Sterbenz's lemma (1024f <= acc < 2 * 1024f); the result w is a multiple of ulp(acc) >=
//     2^-42, so w * 2^-10 is exact too: Z = (acc - 1024f) / 1024 exactly. Kernel: y - f is exact by
//     Sterbenz's lemma (f <= y < 2f), so z = y - f = (acc - 1024f) / 1024 exactly. Both are +0
//     when acc is a multiple of 1024.
//
// So the comparison with 0.02 gives the same answer in every lane. (AVX-512's reduce instruction
// computes y - floor(y) in one step, rounding toward minus infinity; the subtraction is exact, so
// the only difference is -0 for +0 at multiples of 1024, which compares the same.) The tests
// compare both forms on every reachable magnitude of acc, the boundaries at multiples of 1024 and
// at 1024k + 20.48 included.
#pragma once

#include <cmath>

#include "algo/hoohash_element.h"

namespace hoohash {

inline double lanes_z(double acc) {
  const double y = acc * z_scale;
  return y - floor(y);
}

inline bool lanes_takes_transform(double acc) { return lanes_z(acc) <= transform_threshold; }

}  // namespace hoohash
