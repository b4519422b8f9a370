// Difficulty <-> target conversions and the share tests of each coin.
#include "algo/targets.h"

#include <gmp.h>

#include <cmath>
#include <cstring>


namespace {

void fill_ff(uint8_t* bytes, size_t n) { memset(bytes, 0xFF, n); }

void words_from_bytes(const uint8_t bytes[32], uint32_t words[8]) {
  for (int w = 0; w < 8; ++w)
    words[w] = (uint32_t)bytes[4 * w] | (uint32_t)bytes[4 * w + 1] << 8 |
               (uint32_t)bytes[4 * w + 2] << 16 | (uint32_t)bytes[4 * w + 3] << 24;
}

// floor((2^224 - 1) / diff), computed exactly: diff = mantissa * 2^exponent is split into integers
// so no rounding of the quotient can step one below the true floor. False when it needs more than
// 32 bytes.
bool hoohash_quotient(double diff, uint8_t target[32]) {
  int exponent = 0;
  const double fraction = frexp(diff, &exponent);
  const double mantissa = ldexp(fraction, 53);  // an integer below 2^53
  exponent -= 53;
  mpz_t dividend, divisor, quotient;
  mpz_init_set_str(dividend, "00000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
                   16);
  mpz_init_set_d(divisor, mantissa);
  mpz_init(quotient);
  if (exponent >= 0)
    mpz_mul_2exp(divisor, divisor, (mp_bitcnt_t)exponent);
  else
    mpz_mul_2exp(dividend, dividend, (mp_bitcnt_t)-exponent);
  mpz_fdiv_q(quotient, dividend, divisor);
  const bool fits = mpz_sizeinbase(quotient, 2) <= 256;
  if (fits) {
    size_t count = 0;
    uint8_t buffer[32];
    mpz_export(buffer, &count, 1, 1, 1, 0, quotient);
    memset(target, 0, 32 - count);
    memcpy(target + 32 - count, buffer, count);
  }
  mpz_clear(quotient);
  mpz_clear(divisor);
  mpz_clear(dividend);
  return fits;
}

}  // namespace

double hoohash_difficulty_from_target(const uint8_t target[32]) {
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = (h << 8) | target[i];
  return h ? 4294901760.0 / (double)h : 0.0;
}

double hoohash_target_from_difficulty(double diff, uint8_t target[32]) {
  if (!std::isfinite(diff) || diff <= 0.0 || !hoohash_quotient(diff, target)) fill_ff(target, 32);
  return hoohash_difficulty_from_target(target);
}

void difficulty_to_target_words(uint32_t target[8], double diff) {
  int k = 6;
  while (k > 0 && diff > 1.0) {
    diff *= 2.3283064365386963e-10;  // 2^-32
    --k;
  }
  // A zero, negative or NaN difficulty, or a quotient beyond 2^64, has no defined conversion:
  // easiest target.
  const double quotient = 4294901760.0 / diff;
  if (!(quotient >= 0.0 && quotient < 18446744073709551616.0)) {
    fill_ff((uint8_t*)target, 32);
    return;
  }
  const uint64_t m = (uint64_t)quotient;
  if (k == 6 && m == 0) {
    fill_ff((uint8_t*)target, 32);
    return;
  }
  memset(target, 0, 32);
  target[k] = (uint32_t)m;
  target[k + 1] = (uint32_t)(m >> 32);
}

void xel_target_from_difficulty(uint32_t target[8], double diff) {
  if (!(diff > 0.0)) {
    fill_ff((uint8_t*)target, 32);
    return;
  }
  long double b = floorl(ldexpl(1.0L, 256) / (long double)diff);
  uint8_t bytes[32];
  if (!(b >= 1.0L)) {
    memset(target, 0, 32);
    return;
  }
  for (int i = 0; i < 31; ++i) {
    bytes[i] = (uint8_t)(int)fmodl(b, 256.0L);
    b = floorl(b / 256.0L);
  }
  bytes[31] = (uint8_t)(int)fmodl(b, 256.0L);
  words_from_bytes(bytes, target);
}

void set_target_words_for_mode(uint32_t target[8], double diff, bool xel_mode) {
  if (xel_mode)
    xel_target_from_difficulty(target, diff);
  else
    difficulty_to_target_words(target, diff);
}

bool hoohash_hash_meets_target(const uint8_t hash[32], const uint8_t target_be[32]) {
  for (int i = 0; i < 32; ++i) {
    if (hash[31 - i] != target_be[i]) return hash[31 - i] < target_be[i];
  }
  return false;
}

bool pepew_hash_meets_target(const uint8_t hash[32], const uint32_t target[8]) {
  uint8_t target_be[32];
  target_words_to_be(target, target_be);
  return memcmp(hash, target_be, 32) <= 0;
}

void target_be_to_le(const uint8_t target_be[32], uint8_t target_le[32]) {
  for (int i = 0; i < 32; ++i) target_le[i] = target_be[31 - i];
}

void target_words_to_be(const uint32_t target[8], uint8_t target_be[32]) {
  for (int w = 0; w < 8; ++w)
    for (int b = 0; b < 4; ++b) target_be[31 - (4 * w + b)] = (uint8_t)(target[w] >> (8 * b));
}
