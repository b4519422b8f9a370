// Hoohash's running-sum chain on integer units: the plain term, the running sum and the Z test of
// hoohash_element.h computed on integers, with the same round-to-nearest-even results bit for bit.
// Used by the kernels of GPUs whose double rate is a small fraction of their integer rate.
//
// Values are carried unpacked, as an `int_double`: the significand with its hidden bit and the
// biased exponent field of the double (a subnormal: no hidden bit, field 1; zero: 0 and 0).
// Domains (all that the hash produces):
//   - a prepared entry M x 1e-4 is +0 or a normal double (at least about 2.3e-8), the nibble 0..15;
//   - the running sum and every term are non-negative and finite.
#pragma once

#include <cstdint>

#if defined(__CUDACC__)
#define HOOHASH_INT_FN __host__ __device__ __forceinline__
#else
#define HOOHASH_INT_FN inline
#endif

namespace hoohash_int {

constexpr uint64_t fraction_mask = 0x000fffffffffffffULL;
constexpr uint64_t hidden_bit = 0x0010000000000000ULL;
// 1024 x 0.02 (0x3f947ae147ae147b scaled by 2^10, exactly) is z_limit_significand x 2^-48: Z <= 0.02
// holds when acc mod 1024 is at most that.
constexpr uint64_t z_limit_significand = 0x00147ae147ae147bULL;

struct int_double {
  uint64_t significand;  // below 2^53
  uint32_t exponent;     // the biased exponent field, 0 only for zero
};

HOOHASH_INT_FN int_double unpack(uint64_t bits) {
  const uint32_t field = (uint32_t)(bits >> 52);  // the sign bit is clear
  const uint64_t fraction = bits & fraction_mask;
  if (field != 0) return {fraction | hidden_bit, field};
  return {fraction, fraction != 0 ? 1u : 0u};
}

HOOHASH_INT_FN uint64_t pack(int_double x) {
  // The hidden bit adds one to the field; a subnormal has neither.
  return x.significand < hidden_bit ? x.significand
                                    : ((uint64_t)(x.exponent - 1) << 52) + x.significand;
}

HOOHASH_INT_FN int leading_zeros32(uint32_t v) {
#if defined(__CUDA_ARCH__)
  return __clz((int)v);
#else
  return v ? __builtin_clz(v) : 32;
#endif
}

// A significand rounded to 2^53 (the carry of a rounding) becomes 2^52 one exponent up.
HOOHASH_INT_FN int_double renormalised(uint64_t significand, uint32_t exponent) {
  const uint32_t carry = (uint32_t)(significand >> 53);
  return {significand >> carry, exponent + carry};
}

// Round-to-nearest-even of x >> s for a constant s >= 1: adding half less one, plus the kept
// part's lowest bit, carries exactly when the dropped bits are above half, or at half with an odd
// kept part.
template <int s>
HOOHASH_INT_FN uint64_t shift_right_nearest_even(uint64_t x) {
  return (x + ((1ULL << (s - 1)) - 1) + ((x >> s) & 1)) >> s;
}

// m_scaled x v, rounded as one IEEE multiplication: m_scaled_bits is +0 or a normal double, v is
// 0..15.
HOOHASH_INT_FN int_double plain_term(uint64_t m_scaled_bits, uint32_t v) {
  const uint32_t field = (uint32_t)(m_scaled_bits >> 52);
  const uint64_t significand = (m_scaled_bits & fraction_mask) | (field != 0 ? hidden_bit : 0);
  const uint64_t product = significand * v;  // below 2^57
  if (product == 0) return {0, 0};
  // Bring the top bit to bit 56 (exact), then round away 4 bits: the top bit lies at 52 + shift.
  const int shift = 11 - leading_zeros32((uint32_t)(product >> 32));  // 0..4
  const uint64_t rounded = shift_right_nearest_even<4>(product << (4 - shift));
  return renormalised(rounded, field + (uint32_t)shift);
}

// a + b, rounded as one IEEE addition, for non-negative finite a and b.
HOOHASH_INT_FN int_double add(int_double a, int_double b) {
  const bool swap = b.exponent > a.exponent;
  const uint64_t big = (swap ? b.significand : a.significand) << 10;  // 10 guard bits
  const uint64_t small = (swap ? a.significand : b.significand) << 10;
  const uint32_t big_exponent = swap ? b.exponent : a.exponent;
  const uint32_t small_exponent = swap ? a.exponent : b.exponent;
  // Subnormals (field 1, like the smallest normals) align as they are; zero's field 0 only ever
  // meets zero or a larger field, and its significand is 0 either way.
  uint32_t distance = big_exponent - small_exponent;
  if (distance > 63) distance = 63;
  const uint64_t aligned = small >> distance;
  const uint64_t sticky = (aligned << distance) != small ? 1 : 0;  // a bit was shifted out
  uint64_t sum = big + (aligned | sticky);  // below 2^64: both are below 2^63
  const uint32_t carry = (uint32_t)(sum >> 63);
  sum = (sum >> carry) | (sum & carry);  // keep the sticky bit
  const uint64_t rounded = shift_right_nearest_even<10>(sum);
  if (rounded < hidden_bit) return {rounded, rounded != 0 ? 1u : 0u};  // subnormal or zero
  return renormalised(rounded, big_exponent + carry);
}

// Whether the element after a running sum acc takes the transform path: Z <= 0.02, where
// Z = (acc - floor(acc / 1024) * 1024) / 1024 is exact in doubles, so the test is
// acc mod 1024 <= 1024 x 0.02. Shifting the significand left until the bit of weight 2^9 is bit 63
// drops the multiples of 1024 and leaves (acc mod 1024) x 2^54.
HOOHASH_INT_FN bool takes_transform(int_double acc) {
  if (acc.exponent < 1021) return true;   // acc < 2^-53 (or zero)
  if (acc.exponent >= 1085) return true;  // acc a multiple of 1024: Z = 0
  return (acc.significand << (acc.exponent - 1021)) <= (z_limit_significand << 6);
}

// (uint64_t)x for a non-negative x below 2^64: truncation toward zero.
HOOHASH_INT_FN uint64_t truncate(int_double x) {
  if (x.exponent < 1023) return 0;  // below 1
  return x.exponent >= 1075 ? x.significand << (x.exponent - 1075)
                            : x.significand >> (1075 - x.exponent);
}

}  // namespace hoohash_int
