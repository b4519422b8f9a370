// Building blocks of the device math functions: exact sums and products carried as a pair of
// doubles (the value is hi + lo), bit moves between doubles and integers, and powers of two built
// from their bits. Every step is one IEEE operation or an fma, so host and device agree bit for
// bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "algo/hoohash_element.h"

namespace device_math {

struct double_pair {
  double hi;
  double lo;
};

// a + b exactly, given |a| >= |b| (or a == 0).
HOOHASH_FN double_pair fast_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

// a * b exactly.
HOOHASH_FN double_pair two_product(double a, double b) {
  const double p = a * b;
  return {p, fma(a, b, -p)};
}

HOOHASH_FN uint64_t bits_of(double x) {
  uint64_t b;
  memcpy(&b, &x, sizeof b);
  return b;
}

HOOHASH_FN double double_from_bits(uint64_t b) {
  double x;
  memcpy(&x, &b, sizeof x);
  return x;
}

// 2^e for -1022 <= e <= 1023.
HOOHASH_FN double power_of_two(int e) { return double_from_bits((uint64_t)(e + 1023) << 52); }

// The 64 bits that start s bits into the 128-bit word pair hi:lo (0 <= s <= 63).
HOOHASH_FN uint64_t bits_from_pair(uint64_t hi, uint64_t lo, int s) {
  return (hi << s) | ((lo >> 1) >> (63 - s));  // two shifts: lo >> 64 would be undefined
}

// Leading zero bits of v (64 for 0). The GCC builtin maps to one instruction under nvcc too.
HOOHASH_FN int leading_zeros(uint64_t v) { return v ? __builtin_clzll(v) : 64; }

}  // namespace device_math
