// The XELIS share test in exact integer arithmetic.
#include "algo/targets_xelis.h"

#include <cmath>

namespace {

// The hash as four 64-bit words, least significant first.
void hash_words(const uint8_t hash[32], uint64_t words[4]) {
  for (int w = 0; w < 4; ++w) {
    uint64_t word = 0;
    for (int b = 0; b < 8; ++b) word = word << 8 | hash[8 * (3 - w) + b];
    words[w] = word;
  }
}

}  // namespace

bool xelis_hash_meets_difficulty(const uint8_t hash[32], double difficulty) {
  if (!std::isfinite(difficulty) || difficulty <= 0) return false;
  // difficulty = m * 2^e exactly, with m a 53-bit integer. For an integer h,
  // h <= floor(2^256 / d) exactly when h <= 2^256 / d, that is when h * m <= 2^(256 - e).
  int exponent = 0;
  const double fraction = std::frexp(difficulty, &exponent);  // difficulty = fraction * 2^exponent
  const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  const int power = 256 - (exponent - 53);
  uint64_t words[4];
  hash_words(hash, words);
  uint64_t product[5] = {};
  unsigned __int128 carry = 0;
  for (int w = 0; w < 4; ++w) {
    carry += static_cast<unsigned __int128>(words[w]) * mantissa;
    product[w] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  product[4] = static_cast<uint64_t>(carry);
  int top = -1;  // index of the highest set bit of the product
  for (int w = 4; w >= 0 && top < 0; --w)
    if (product[w]) top = 64 * w + 63 - __builtin_clzll(product[w]);
  if (top < 0) return true;  // the zero hash meets every target
  if (top != power) return top < power;
  // Equal top bits: the product must be exactly 2^power.
  for (int w = 0; w < 5; ++w) {
    const uint64_t expected = w == power / 64 ? uint64_t{1} << (power % 64) : 0;
    if (product[w] != expected) return false;
  }
  return true;
}

double xelis_hash_difficulty(const uint8_t hash[32]) {
  uint64_t words[4];
  hash_words(hash, words);
  double value = 0;
  for (int w = 3; w >= 0; --w)
    value = value * 18446744073709551616.0 + static_cast<double>(words[w]);
  return value == 0 ? INFINITY : std::ldexp(1.0, 256) / value;
}
