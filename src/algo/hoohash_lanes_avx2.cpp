// Hoohash matrix stage for 4 nonces in AVX2 lanes: the plain path as separate vector multiply and add, the
// Z test as a vector compare; lanes that take the transform path are computed one at a time with the
// reference's own scalar functions, so every digest equals the reference bit for bit.
#include <immintrin.h>

#include "algo/hoohash_element.h"
#include "algo/hoohash_lanes.h"
#include "algo/hoohash_math.h"

namespace {

constexpr int lanes = 4;

}  // namespace

__attribute__((target("avx2"))) void hoohash_lanes_avx2(const hoohash_job& job, const uint8_t (*digests)[32],
                                                        const uint64_t* nonces, uint8_t (*results)[32]) {
  alignas(32) double nibbles[64][lanes];
  alignas(32) double row_sums[64][lanes];
  double p[lanes], n8[lanes];
  int count[lanes] = {};
  for (int l = 0; l < lanes; ++l) {
    double v[64];
    hoohash::expand_nibbles(digests[l], v);
    for (int j = 0; j < 64; ++j) nibbles[j][l] = v[j];
    p[l] = (double)hoohash::product_seed(digests[l]);
    n8[l] = (double)(nonces[l] & 0xFF);
  }
  const hoohash_host_math math = hoohash_math_current();
  const __m256d z_scale = _mm256_set1_pd(hoohash::z_scale);
  const __m256d minus_1024 = _mm256_set1_pd(-1024.0);
  const __m256d threshold = _mm256_set1_pd(hoohash::transform_threshold);
  unsigned alive = 0xF;        // lanes still within the transform limit
  unsigned transform = alive;  // Z starts at 0: the first element transforms in every lane
  for (int i = 0; i < 64 && alive; ++i) {
    const double* m = job.matrix.m + i * 64;
    const double* scaled = job.scaled + i * 64;
    __m256d acc = _mm256_setzero_pd();
    for (int j = 0; j < 64; ++j) {
      __m256d d = _mm256_mul_pd(_mm256_set1_pd(scaled[j]), _mm256_load_pd(nibbles[j]));
      if (__builtin_expect(transform != 0, 0)) {
        alignas(32) double term[lanes];
        _mm256_store_pd(term, d);
        for (unsigned bits = transform; bits; bits &= bits - 1) {
          const int l = __builtin_ctz(bits);
          term[l] = hoohash::transform_term(m[j], p[l], nibbles[j][l], n8[l], math);
          if (++count[l] > hoohash_max_transforms) alive &= ~(1u << l);
        }
        d = _mm256_load_pd(term);
      }
      acc = _mm256_add_pd(acc, d);
      const __m256d fl = _mm256_floor_pd(_mm256_mul_pd(acc, z_scale));
      const __m256d z = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(fl, minus_1024), acc), z_scale);
      transform = (unsigned)_mm256_movemask_pd(_mm256_cmp_pd(z, threshold, _CMP_LE_OQ)) & alive;
    }
    _mm256_store_pd(row_sums[i], acc);
  }
  for (int l = 0; l < lanes; ++l) {
    const bool over = !(alive & (1u << l));
    double sums[64];
    for (int i = 0; i < 64; ++i) sums[i] = over ? 0.0 : row_sums[i][l];
    hoohash_finish_lane(sums, digests[l], over, results[l]);
  }
}
