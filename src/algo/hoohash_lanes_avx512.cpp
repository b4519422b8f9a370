// Hoohash matrix stage in AVX-512 lanes: 128 nonces per call (2 interleaved blocks of 8 vectors of
// 8), 16 for short tails.
#include <immintrin.h>

#include <cstdint>

#include "algo/hoohash_element.h"
#include "algo/hoohash_lanes.h"
#include "algo/hoohash_math.h"

#pragma GCC push_options
#pragma GCC target("avx512f")

namespace {

struct simd {
  using vec = __m512d;
  static constexpr int width = 8;
  static vec zero() { return _mm512_setzero_pd(); }
  static vec set1(double x) { return _mm512_set1_pd(x); }
  static vec load(const double* p) { return _mm512_load_pd(p); }
  static void store(double* p, vec v) { _mm512_store_pd(p, v); }
  static vec mul(vec a, vec b) { return _mm512_mul_pd(a, b); }
  static vec add(vec a, vec b) { return _mm512_add_pd(a, b); }
  // The masked form avoids GCC's "uninitialized" warning on the unmasked intrinsic's undefined
  // source.
  static vec floor(vec a) {
    return _mm512_mask_roundscale_pd(a, 0xFF, a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }
  static unsigned le_bits(vec a, vec b) { return (unsigned)_mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
};

}  // namespace

#include "algo/hoohash_lanes_kernel.h"

void hoohash_lanes_avx512(const hoohash_job& job, const uint8_t (*digests)[32],
                          const uint64_t* nonces, uint8_t (*results)[32]) {
  lanes_kernel_for_trig<8, 2>(job, digests, nonces, results);
}

void hoohash_lanes_avx512_narrow(const hoohash_job& job, const uint8_t (*digests)[32],
                                 const uint64_t* nonces, uint8_t (*results)[32]) {
  lanes_kernel_for_trig<2, 1>(job, digests, nonces, results);
}

#pragma GCC pop_options
