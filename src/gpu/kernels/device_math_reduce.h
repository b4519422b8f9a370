// Exact reduction of a trigonometric argument by pi/2 for any finite double: x = k*pi/2 + r with
// |r| <= pi/4, r carried as a pair of doubles to about 104 bits. Works in integers on a window of
// the bits of 2/pi (Payne and Hanek's method), so the quotient's low bits are never lost to
// rounding however large x is.
#pragma once

#include <cstdint>

#include "gpu/kernels/device_math_dd.h"

namespace device_math {

// The bits of 2/pi (tools/device_math_tables.py prints them), after one zero word that lets a
// window start up to 64 bits before the binary point. 19 words cover the largest double.
HOOHASH_FN const uint64_t* two_over_pi_words() {
  static constexpr uint64_t words[20] = {
      0x0000000000000000ULL, 0xa2f9836e4e441529ULL, 0xfc2757d1f534ddc0ULL, 0xdb6295993c439041ULL,
      0xfe5163abdebbc561ULL, 0xb7246e3a424dd2e0ULL, 0x06492eea09d1921cULL, 0xfe1deb1cb129a73eULL,
      0xe88235f52ebb4484ULL, 0xe99c7026b45f7e41ULL, 0x3991d639835339f4ULL, 0x9c845f8bbdf9283bULL,
      0x1ff897ffde05980fULL, 0xef2f118b5a0a6d1fULL, 0x6d367ecf27cb09b7ULL, 0x4f463f669e5fea2dULL,
      0x7527bac7ebe5f17bULL, 0x3d0739f78a5292eaULL, 0x6bfb5fb11f8d5d08ULL, 0x56033046fc7b6babULL,
  };
  return words;
}

constexpr double half_pi_hi = 0x1.921fb54442d18p+0;  // pi/2 = half_pi_hi + half_pi_lo
constexpr double half_pi_lo = 0x1.1a62633145c07p-54;
constexpr double quarter_pi = 0x1.921fb54442d18p-1;  // pi/4 rounded down

struct reduced_angle {
  double_pair r;  // the remainder, |r| <= pi/4
  int quadrant;   // k mod 4
};

// x * 2/pi mod 4 for a finite x > pi/4, as 192 bits: the top 2 the quadrant, the rest the fraction.
// With x = m * 2^e, the table bits of weight above 2^(-e-2) only add multiples of 4 and are
// skipped; 192 bits after them leave an error below 2^-137 in the fraction, far under the 2^-62 by
// which any double's fraction stays away from a whole quadrant.
HOOHASH_FN void quotient_bits(double x, uint64_t q[3]) {
  const uint64_t bits = bits_of(x);
  const int e = (int)(bits >> 52) - 1075;
  const uint64_t m = (bits & 0x000fffffffffffffULL) | 0x0010000000000000ULL;
  const int skip = e + 62;  // >= 9 for x > pi/4; the window's start, in table bits
  const uint64_t* t = two_over_pi_words() + (skip >> 6);
  const int s = skip & 63;
  const uint64_t w0 = bits_from_pair(t[0], t[1], s);
  const uint64_t w1 = bits_from_pair(t[1], t[2], s);
  const uint64_t w2 = bits_from_pair(t[2], t[3], s);
  // x * 2/pi = m * (w0:w1:w2) * 2^-190 mod 4: the low 192 bits of the product, unit at bit 190.
  const unsigned __int128 p2 = (unsigned __int128)m * w2;
  const unsigned __int128 p1 = (unsigned __int128)m * w1 + (uint64_t)(p2 >> 64);
  q[0] = m * w0 + (uint64_t)(p1 >> 64);
  q[1] = (uint64_t)p1;
  q[2] = (uint64_t)p2;
}

// The 192-bit fraction f (as 0.f0f1f2) times pi/2, with the given sign.
HOOHASH_FN double_pair fraction_times_half_pi(uint64_t f0, uint64_t f1, uint64_t f2,
                                              bool negative) {
  int scale = 0;
  if (f0 == 0) {  // not reached by any double, kept so the shifts below stay defined
    f0 = f1;
    f1 = f2;
    f2 = 0;
    scale = 64;
  }
  const int lz = leading_zeros(f0) & 63;
  const uint64_t a = bits_from_pair(f0, f1, lz);
  const uint64_t b = bits_from_pair(f1, f2, lz);
  // 106 leading bits as two exact 53-bit integers, then placed by powers of two.
  const double sign = negative ? -1.0 : 1.0;
  const double hi = sign * (double)(int64_t)(a >> 11) * power_of_two(-53 - lz - scale);
  const double lo =
      sign * (double)(int64_t)(((a & 0x7ff) << 42) | (b >> 22)) * power_of_two(-106 - lz - scale);
  const double_pair p = two_product(hi, half_pi_hi);
  return fast_two_sum(p.hi, p.lo + (hi * half_pi_lo + lo * half_pi_hi));
}

// x = k*pi/2 + r for finite x >= 0.
HOOHASH_FN reduced_angle reduce_half_pi(double x) {
  if (x <= quarter_pi) return {{x, 0.0}, 0};
  uint64_t q[3];
  quotient_bits(x, q);
  int quadrant = (int)(q[0] >> 62);
  uint64_t f0 = (q[0] << 2) | (q[1] >> 62);
  uint64_t f1 = (q[1] << 2) | (q[2] >> 62);
  uint64_t f2 = q[2] << 2;
  const bool upper_half = (f0 >> 63) != 0;
  if (upper_half) {  // nearer the next quadrant: r = (f - 1) * pi/2, so negate f in 192 bits
    quadrant += 1;
    f2 = ~f2 + 1;
    uint64_t carry = f2 == 0;
    f1 = ~f1 + carry;
    carry = carry & (uint64_t)(f1 == 0);
    f0 = ~f0 + carry;
  }
  return {fraction_times_half_pi(f0, f1, f2, upper_half), quadrant & 3};
}

}  // namespace device_math
