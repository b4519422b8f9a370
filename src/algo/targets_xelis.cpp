// The XELIS share test in exact integer arithmetic.
#include "algo/targets_xelis.h"

bool xelis_hash_meets_difficulty(const uint8_t hash[32], uint64_t difficulty) {
  if (difficulty == 0) return false;
  // For integers, h <= floor(2^256 / d) exactly when h * d <= 2^256: the product is formed in
  // five 64-bit words, least significant first, and compared with 2^256 (carry word 1, rest 0).
  uint64_t product[5] = {};
  unsigned __int128 carry = 0;
  for (int w = 0; w < 4; ++w) {
    uint64_t word = 0;
    for (int b = 0; b < 8; ++b) word = word << 8 | hash[8 * (3 - w) + b];
    carry += (unsigned __int128)word * difficulty;
    product[w] = (uint64_t)carry;
    carry >>= 64;
  }
  product[4] = (uint64_t)carry;
  if (product[4] == 0) return true;
  return product[4] == 1 && (product[0] | product[1] | product[2] | product[3]) == 0;
}
