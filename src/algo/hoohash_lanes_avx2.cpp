// Hoohash matrix stage in AVX2 lanes: 32 nonces per call (4 interleaved blocks of 2 vectors of 4),
// 4 for tails.
#include <immintrin.h>

#include <cstdint>

#include "algo/hoohash_element.h"
#include "algo/hoohash_lanes.h"
#include "algo/hoohash_math.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace {

struct simd {
  using vec = __m256d;
  static constexpr int width = 4;
  static vec zero() { return _mm256_setzero_pd(); }
  static vec set1(double x) { return _mm256_set1_pd(x); }
  static vec load(const double* p) { return _mm256_load_pd(p); }
  static void store(double* p, vec v) { _mm256_store_pd(p, v); }
  static vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
  static vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
  static vec floor(vec a) { return _mm256_floor_pd(a); }
  static unsigned le_bits(vec a, vec b) {
    return (unsigned)_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_LE_OQ));
  }
};

}  // namespace

#include "algo/hoohash_lanes_kernel.h"

void hoohash_lanes_avx2(const hoohash_job& job, const uint8_t (*digests)[32],
                        const uint64_t* nonces, uint8_t (*results)[32]) {
  lanes_kernel_for_trig<2, 4>(job, digests, nonces, results);
}

void hoohash_lanes_avx2_narrow(const hoohash_job& job, const uint8_t (*digests)[32],
                               const uint64_t* nonces, uint8_t (*results)[32]) {
  lanes_kernel_for_trig<1, 1>(job, digests, nonces, results);
}

#pragma GCC pop_options
