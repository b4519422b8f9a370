// Per-element arithmetic of Hoohash v110 in plain functions, shared by every CPU path and the
// device code. Strict binary64: the units including this must be compiled without FP contraction
// (no FMA) and without fast-math. The only library calls are sin, cos and exp, reached through the
// Math parameter:
//   math.sin(x) -> double;  math.sin_cos(x, &s, &c);  math.exp(x) -> double
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__CUDACC__)
#define HOOHASH_FN __host__ __device__ __forceinline__
#else
#define HOOHASH_FN inline
#endif

namespace hoohash {

constexpr double weight_scale = 1e-4;               // 0x3f1a36e2eb1c432d
constexpr double transform_threshold = 0.02;        // 0x3f947ae147ae147b
constexpr double z_scale = 0.0009765625;            // 2^-10
constexpr double half_pi = 1.5707963267948966;      // 0x3ff921fb54442d18
constexpr double three_half_pi = 4.71238898038469;  // 0x4012d97c7f3321d2

// V: the 64 nibbles of the header digest, high nibble first.
HOOHASH_FN void expand_nibbles(const uint8_t digest[32], double v[64]) {
  for (int k = 0; k < 32; ++k) {
    v[2 * k] = (double)(digest[k] >> 4);
    v[2 * k + 1] = (double)(digest[k] & 0x0F);
  }
}

// P: XOR of the eight big-endian 32-bit groups of the digest.
HOOHASH_FN uint32_t product_seed(const uint8_t digest[32]) {
  uint32_t p = 0;
  for (int g = 0; g < 8; ++g) {
    const uint8_t* b = digest + 4 * g;
    p ^= ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | (uint32_t)b[3];
  }
  return p;
}

// The network's plain-path term: the matrix element scaled first (once per job), then times the
// nibble.
HOOHASH_FN double scaled_element(double m) { return m * weight_scale; }
HOOHASH_FN double plain_term(double m_scaled, double v) { return m_scaled * v; }

// Z after adding a term: the fractional part of acc / 1024, in exactly this operation order.
HOOHASH_FN double next_z(double acc) { return (floor(acc * z_scale) * -1024.0 + acc) * z_scale; }

HOOHASH_FN bool takes_transform(double z) { return z <= transform_threshold; }

// The banded adjustment of the angle and the selector that picks the factor's formula (exact
// arithmetic).
HOOHASH_FN void adjust_angle(double angle, double* adjusted, double* sel) {
  const double t = (angle * 1e-6) * 0.25;
  const double fl = floor(t);
  const double frac = t - fl;
  const double f1 = frac + 1.0;
  if (frac < 0.25) {
    angle = angle + f1;
  } else if (frac < 0.5) {
    angle = angle - f1;
  } else if (frac < 0.75) {
    angle = angle * f1;
  } else {
    angle = angle / f1;
  }
  *adjusted = angle;
  *sel = (double)(((int64_t)fl) & 1) * 0.5 + frac * 0.5;
}

// The three formula bands of the transform factor, picked by the selector.
HOOHASH_FN bool band_takes_sin_cos(double sel) { return sel < 0.33; }
HOOHASH_FN bool band_needs_sine(double sel) { return sel < 0.66; }  // either of the first two
HOOHASH_FN bool band_takes_sin(double sel) {
  return !band_takes_sin_cos(sel) && band_needs_sine(sel);
}

// The sin band's factor is exactly zero where the angle is pi/2 or 3pi/2 as doubles, else
// sin(angle) squared.
HOOHASH_FN bool sin_band_is_zero(double angle) {
  return angle == half_pi || angle == three_half_pi;
}
HOOHASH_FN double sin_band_factor(double angle, double s) {
  return sin_band_is_zero(angle) ? 0.0 : s * s;
}

// The third band's factor: no library call.
HOOHASH_FN double root_band_factor(double angle) { return 1.0 / sqrt(fabs(angle) + 1.0); }

// The transform factor b for an adjusted angle: the only place the transcendental functions are
// called.
template <class Math>
HOOHASH_FN double band_factor(double sel, double angle, const Math& math) {
  if (band_takes_sin_cos(sel)) {
    double s = 0.0;
    double c = 0.0;
    math.sin_cos(angle, &s, &c);
    return math.exp(s + c);
  }
  if (band_takes_sin(sel)) {
    if (sin_band_is_zero(angle)) return 0.0;  // no call needed
    return sin_band_factor(angle, math.sin(angle));
  }
  return root_band_factor(angle);
}

// The term of element (i, j) from its transform factor.
HOOHASH_FN double transform_term_from_factor(double v, double b) { return (v * b) * 1234.0; }

template <class Math>
HOOHASH_FN double transform_factor(double angle, const Math& math) {
  double adjusted = 0.0;
  double sel = 0.0;
  adjust_angle(angle, &adjusted, &sel);
  return band_factor(sel, adjusted, math);
}

// The transform-path term d of element (i, j): m = M[i][j], p = P, v = V[j], n8 = low nonce byte.
template <class Math>
HOOHASH_FN double transform_term(double m, double p, double v, double n8, const Math& math) {
  const double angle = ((m * p) * v) + n8;
  return transform_term_from_factor(v, transform_factor(angle, math));
}

// One folded byte from two row sums (never negative, so the truncation is defined).
HOOHASH_FN uint8_t fold_pair(double even_row, double odd_row) {
  return (uint8_t)((uint64_t)even_row + (uint64_t)odd_row);
}

}  // namespace hoohash
