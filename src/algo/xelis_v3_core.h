// XELIS v3 per-step arithmetic in plain functions and the scratchpad mixing loop, shared by every
// path (and later the device code). Each path's unit supplies the AES round and the 128-by-64-bit
// division, and gets its own copy of everything here (internal linkage), so a unit compiled for
// wider instructions never lends its copies to the portable one.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "algo/xelis_v3.h"

#if defined(__CUDACC__)
#define XELIS_FN static __host__ __device__ __forceinline__
#else
#define XELIS_FN static inline
#endif

namespace xelis {

typedef unsigned __int128 u128;

constexpr size_t half_words = xelis_scratch_words / 2;
constexpr int mix_passes = 2;
constexpr uint8_t aes_key[16] = {'x', 'e', 'l', 'i', 's', 'h', 'a', 's',
                                 'h', '-', 'p', 'o', 'w', '-', 'v', '3'};

XELIS_FN uint64_t rotl(uint64_t x, uint64_t n) {
  n &= 63;
  return n ? x << n | x >> (64 - n) : x;
}
XELIS_FN uint64_t rotr(uint64_t x, uint64_t n) {
  n &= 63;
  return n ? x >> n | x << (64 - n) : x;
}
XELIS_FN u128 combine(uint64_t high, uint64_t low) { return (u128)high << 64 | low; }

XELIS_FN uint64_t murmur_mix(uint64_t x) {
  x ^= x >> 55;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 32;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 15;
  return x;
}

// Scrambles x, then scales it into [0, half_words) by a high multiply.
XELIS_FN size_t map_index(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  return (size_t)(((u128)x * half_words) >> 64);
}

XELIS_FN bool pick_half(uint64_t seed) { return (murmur_mix(seed) >> 58) & 1; }

// Integer square root from the binary64 estimate, corrected by one step either way. The products
// wrap modulo 2^64 as the definition's do, so from (2^32 - 1)^2 up the result is 2^32 or 2^32 + 1
// rather than 2^32 - 1. That quirk is part of the hash.
XELIS_FN uint64_t isqrt(uint64_t n) {
  if (n < 2) return n;
  const uint64_t approx = (uint64_t)std::sqrt((double)n);
  if (approx * approx > n) return approx - 1;
  if ((approx + 1) * (approx + 1) <= n) return approx + 1;
  return approx;
}

XELIS_FN uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t m) {
  return (uint64_t)((u128)a * b % m);
}

// base^exp mod m, the result starting at 1 unreduced (so exp 0 gives 1 even for m 1). A zero
// modulus has no defined result (the definition divides by it); we give 0 rather than trap.
XELIS_FN uint64_t modular_power(uint64_t base, uint64_t exp, uint64_t m) {
  if (m == 0) return 0;
  uint64_t result = 1;
  base %= m;
  for (; exp; exp >>= 1) {
    if (exp & 1) result = mul_mod(result, base, m);
    base = mul_mod(base, base, m);
  }
  return result;
}

// The sixteen operations of the mixing step. Division gives (high:low) / d and (high:low) % d for
// a 64-bit d > 0 (quotient truncated to its low 64 bits).
template <class Division>
XELIS_FN uint64_t branch_value(unsigned branch, uint64_t a, uint64_t b, uint64_t c, uint64_t result,
                               uint64_t i, uint64_t j, uint64_t r) {
  switch (branch) {
    case 0:
      return Division::rem(a + i, isqrt(b + j), murmur_mix(c ^ result ^ i ^ j) | 1);
    case 1:
      return rotl((c + i) % isqrt(b | 2), i + j) * isqrt(a + j);
    case 2:
      return (isqrt(a + i) * isqrt(c + j)) ^ (b + i + j);
    case 3:
      return (a + b) * c;
    case 4:
      return (b - c) * a;
    case 5:
      return c - a + b;
    case 6:
      return a - b + c;
    case 7:
      return b * c + a;
    case 8:
      return c * a + b;
    case 9:
      return a * b * c;
    case 10:
      return Division::rem(a, b, c | 1);
    case 11: {
      const u128 n = combine(b, c), d = combine(rotl(result, r), a | 2);
      return d > n ? c : (uint64_t)(n % d);
    }
    case 12:
      return Division::quotient_low(c, a, b | 4);
    case 13: {
      const u128 n = combine(rotl(result, r), b), d = combine(a, c | 8);
      return n > d ? (uint64_t)(n / d) : a ^ b;
    }
    case 14:
      return (uint64_t)((combine(b, a) * c) >> 64);
    default:
      return (uint64_t)((combine(a, c) * combine(rotr(result, r), b)) >> 64);
  }
}

// Stage 3: two passes of data-dependent reads, arithmetic and writes over the two halves.
// AesRound(uint8_t block[16], const uint8_t key[16]) applies one AES encryption round.
template <class Division, class AesRound>
XELIS_FN void mix_scratchpad(uint64_t* words, AesRound aes_round) {
  uint64_t* const half_a = words;
  uint64_t* const half_b = words + half_words;
  uint64_t addr_a = half_b[half_words - 1];
  uint64_t addr_b = half_a[half_words - 1] >> 32;
  size_t r = 0;
  for (int pass = 0; pass < mix_passes; ++pass) {
    const uint64_t i = (uint64_t)pass;
    const uint64_t mem_a = half_a[map_index(addr_a)];
    const uint64_t mem_b = half_b[map_index(mem_a ^ addr_b)];
    uint8_t block[16];
    for (int k = 0; k < 8; ++k) {
      block[k] = (uint8_t)(mem_b >> 8 * k);
      block[8 + k] = (uint8_t)(mem_a >> 8 * k);
    }
    aes_round(block, aes_key);
    uint64_t lanes[2] = {0, 0};
    for (int k = 0; k < 16; ++k) lanes[k / 8] |= (uint64_t)block[k] << 8 * (k % 8);
    uint64_t result = ~(lanes[0] ^ lanes[1]);

    for (uint64_t j = 0; j < half_words; ++j) {
      const uint64_t a = half_a[map_index(result)];
      const uint64_t b = half_b[map_index(a ^ ~rotr(result, r))];
      const uint64_t c = words[r];  // r runs over the whole pad, both halves
      r = r + 1 < xelis_scratch_words ? r + 1 : 0;
      const unsigned branch = (unsigned)(rotl(result, c) & 0xf);
      const uint64_t v = branch_value<Division>(branch, a, b, c, result, i, j, r);

      const uint64_t seed = v ^ result;
      result = rotl(seed, r);
      const uint64_t* source = pick_half(v) ? half_b : half_a;
      const uint64_t t = source[map_index(seed)] ^ result;
      const size_t write_a = map_index(t ^ result ^ 0x9e3779b97f4a7c15ULL);
      const size_t write_b = map_index((uint64_t)write_a ^ ~result ^ 0xd2b74407b1ce6e93ULL);
      const uint64_t old_a = half_a[write_a];
      half_a[write_a] = t;
      half_b[write_b] ^= old_a ^ rotr(t, i + j);
    }
    // The last pass's addresses would feed nothing.
    if (pass + 1 < mix_passes) {
      addr_a = modular_power(addr_a, addr_b, result);
      addr_b = isqrt(result) * (uint64_t)(r + 1) * isqrt(addr_a);
    }
  }
}

}  // namespace xelis
