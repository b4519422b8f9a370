// Hoohash matrix stage for 16 nonces in AVX-512 lanes (two interleaved vectors of 8, so the dependent
// accumulator chain of one hides behind the other): the plain path as separate vector multiply and add, the Z
// test as a vector compare; lanes that take the transform path are computed one at a time with the
// reference's own scalar functions, so every digest equals the reference bit for bit.
#include <immintrin.h>

#include "algo/hoohash_element.h"
#include "algo/hoohash_lanes.h"
#include "algo/hoohash_math.h"

namespace {

constexpr int width = 8;   // doubles per vector
constexpr int groups = 2;  // interleaved vectors
constexpr int lanes = width * groups;

}  // namespace

__attribute__((target("avx512f"))) void hoohash_lanes_avx512(const hoohash_job& job, const uint8_t (*digests)[32],
                                                             const uint64_t* nonces, uint8_t (*results)[32]) {
  alignas(64) double nibbles[64][lanes];
  alignas(64) double row_sums[64][lanes];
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
  const __m512d z_scale = _mm512_set1_pd(hoohash::z_scale);
  const __m512d minus_1024 = _mm512_set1_pd(-1024.0);
  const __m512d threshold = _mm512_set1_pd(hoohash::transform_threshold);
  __mmask8 alive[groups], transform[groups];
  for (int g = 0; g < groups; ++g) alive[g] = transform[g] = 0xFF;  // Z starts at 0: every lane transforms first
  for (int i = 0; i < 64 && (alive[0] | alive[1]); ++i) {
    const double* m = job.matrix.m + i * 64;
    const double* scaled = job.scaled + i * 64;
    __m512d acc[groups];
    for (int g = 0; g < groups; ++g) acc[g] = _mm512_setzero_pd();
    for (int j = 0; j < 64; ++j) {
      const __m512d element = _mm512_set1_pd(scaled[j]);
      __m512d d[groups];
      for (int g = 0; g < groups; ++g) d[g] = _mm512_mul_pd(element, _mm512_load_pd(&nibbles[j][g * width]));
      if (__builtin_expect((transform[0] | transform[1]) != 0, 0)) {
        for (int g = 0; g < groups; ++g) {
          for (unsigned bits = transform[g]; bits; bits &= bits - 1) {
            const int b = __builtin_ctz(bits);
            const int l = g * width + b;
            const double term = hoohash::transform_term(m[j], p[l], nibbles[j][l], n8[l], math);
            d[g] = _mm512_mask_mov_pd(d[g], (__mmask8)(1u << b), _mm512_set1_pd(term));
            if (++count[l] > hoohash_max_transforms) alive[g] &= (__mmask8)~(1u << b);
          }
        }
      }
      for (int g = 0; g < groups; ++g) {
        acc[g] = _mm512_add_pd(acc[g], d[g]);
        // The masked form avoids GCC's "uninitialized" warning on the unmasked intrinsic's undefined source.
        const __m512d scaled_acc = _mm512_mul_pd(acc[g], z_scale);
        const __m512d fl =
            _mm512_mask_roundscale_pd(scaled_acc, 0xFF, scaled_acc, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m512d z = _mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(fl, minus_1024), acc[g]), z_scale);
        transform[g] = _mm512_cmp_pd_mask(z, threshold, _CMP_LE_OQ) & alive[g];
      }
    }
    for (int g = 0; g < groups; ++g) _mm512_store_pd(&row_sums[i][g * width], acc[g]);
  }
  for (int l = 0; l < lanes; ++l) {
    const bool over = !(alive[l / width] & (1u << (l % width)));
    double sums[64];
    for (int i = 0; i < 64; ++i) sums[i] = over ? 0.0 : row_sums[i][l];
    hoohash_finish_lane(sums, digests[l], over, results[l]);
  }
}
