// Hoohash v110 scalar reference: follows the algorithm's definition step by step; the oracle for
// every fast path.
#include "algo/hoohash.h"

#include <cstring>

#include "algo/hoohash_element.h"
#include "algo/hoohash_math.h"
#include "blake3.h"

namespace {

inline uint64_t rotl64(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

void blake3_32(const uint8_t* data, size_t size, uint8_t out[32]) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, size);
  blake3_hasher_finalize(&hasher, out, 32);
}

// Rows of the matrix stage; returns false as soon as a row ends above the transform limit.
// With stop_at_limit clear, all 64 rows are computed whatever the count (the node's form, for
// diagnostics).
bool run_rows(const hoohash_matrix& matrix, const uint8_t digest[32], uint64_t nonce,
              double out[64], int* transforms, bool stop_at_limit = true) {
  const hoohash_host_math math = hoohash_math_current();
  double v[64];
  hoohash::expand_nibbles(digest, v);
  const double p = (double)hoohash::product_seed(digest);
  const double n8 = (double)(nonce & 0xFF);
  double z = 0.0;
  int count = 0;
  for (int i = 0; i < 64; ++i) {
    const double* row = matrix.m + i * 64;
    double acc = 0.0;
    for (int j = 0; j < 64; ++j) {
      double d;
      if (hoohash::takes_transform(z)) {
        d = hoohash::transform_term(row[j], p, v[j], n8, math);
        ++count;
      } else {
        d = hoohash::plain_term(hoohash::scaled_element(row[j]), v[j]);
      }
      acc = acc + d;
      z = hoohash::next_z(acc);
    }
    out[i] = acc;
    if (stop_at_limit && count > hoohash_max_transforms) {
      *transforms = count;
      return false;
    }
  }
  *transforms = count;
  return count <= hoohash_max_transforms;
}

void fold_and_finish(const double out[64], const uint8_t digest[32], uint8_t folded[32],
                     uint8_t result[32]) {
  uint8_t mixed[32];
  for (int n = 0; n < 32; ++n) {
    folded[n] = hoohash::fold_pair(out[2 * n], out[2 * n + 1]);
    mixed[n] = digest[n] ^ folded[n];
  }
  blake3_32(mixed, 32, result);
}

}  // namespace

void hoohash_generate_matrix(const uint8_t seed[32], hoohash_matrix* matrix) {
  uint64_t s0 = load_le64(seed), s1 = load_le64(seed + 8), s2 = load_le64(seed + 16),
           s3 = load_le64(seed + 24);
  for (int k = 0; k < hoohash_dim * hoohash_dim; ++k) {
    const uint64_t output = rotl64(s0 + s3, 23) + s0;
    const uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl64(s3, 45);
    const uint32_t r = (uint32_t)output;
    matrix->m[k] = ((double)r / 4294967295.0) * 1000000.0;
  }
}

void hoohash_matrix_hash(const hoohash_matrix& matrix, const uint8_t header_digest[32],
                         uint8_t result[32], uint64_t nonce) {
  double out[64];
  int transforms = 0;
  if (!run_rows(matrix, header_digest, nonce, out, &transforms)) {
    memset(result, 0xFF, 32);
    return;
  }
  uint8_t folded[32];
  fold_and_finish(out, header_digest, folded, result);
}

void hoohash_matrix_hash_detail(const hoohash_matrix& matrix, const uint8_t header_digest[32],
                                uint64_t nonce, hoohash_detail* detail) {
  *detail = hoohash_detail{};
  detail->product_seed = hoohash::product_seed(header_digest);
  detail->over_limit =
      !run_rows(matrix, header_digest, nonce, detail->row_sums, &detail->transform_count, false);
  fold_and_finish(detail->row_sums, header_digest, detail->folded, detail->unlimited_result);
  if (detail->over_limit)
    memset(detail->result, 0xFF, 32);
  else
    memcpy(detail->result, detail->unlimited_result, 32);
}

void hoohash_header_digest(const uint8_t pre_pow_hash[32], uint64_t timestamp, uint64_t nonce,
                           uint8_t digest[32]) {
  uint8_t ts[8], zeros[32] = {}, nn[8];
  store_le64(ts, timestamp);
  store_le64(nn, nonce);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, pre_pow_hash, 32);
  blake3_hasher_update(&hasher, ts, 8);
  blake3_hasher_update(&hasher, zeros, 32);
  blake3_hasher_update(&hasher, nn, 8);
  blake3_hasher_finalize(&hasher, digest, 32);
}

void hoohash_hash(const hoohash_state& state, uint8_t result[32]) {
  uint8_t digest[32];
  hoohash_header_digest(state.pre_pow_hash, state.timestamp, state.nonce, digest);
  hoohash_matrix_hash(state.matrix, digest, result, state.nonce);
}

void hoohash_build_header72(const uint8_t pre_pow_hash[32], uint64_t timestamp,
                            uint8_t header72[72]) {
  memcpy(header72, pre_pow_hash, 32);
  store_le64(header72 + 32, timestamp);
  memset(header72 + 40, 0, 32);
}

void hoohash_hash_header72(const hoohash_matrix& matrix, const uint8_t header72[72], uint64_t nonce,
                           uint8_t result[32]) {
  uint8_t header80[80];
  memcpy(header80, header72, 72);
  store_le64(header80 + 72, nonce);
  hoohash_hash_header80(matrix, header80, result);
}

void hoohash_hash_header80(const hoohash_matrix& matrix, const uint8_t header80[80],
                           uint8_t result[32]) {
  uint8_t digest[32];
  blake3_32(header80, 80, digest);
  hoohash_matrix_hash(matrix, digest, result, load_le64(header80 + 72));
}
