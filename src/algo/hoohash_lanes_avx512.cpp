// Hoohash matrix stage in AVX-512 lanes: 1,024 nonces per call (128 vectors of 8), 16 for
// short tails.
#include <immintrin.h>

#include <cstdint>

#include "algo/hoohash_element.h"
#include "algo/hoohash_lanes.h"
#include "algo/hoohash_math.h"

// The rest of this unit is built for avx512f, avx512dq and avx512vl whatever the baseline. GCC
// takes its target pragma; clang ignores that pragma, so it is given the same feature as an
// attribute on every function (the standard headers the kernel uses come in first, so no inline
// copy of theirs is built wider).
#if defined(__clang__)
#include <cstring>
#include <memory>
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512vl"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl")
#endif

// SLEEF's AVX-512 u35 functions (sleef.h declares them only to units compiled for AVX-512).
struct sleef_m512d_2 {
  __m512d x, y;
};
extern "C" {
__m512d Sleef_sind8_u35avx512f(__m512d);
sleef_m512d_2 Sleef_sincosd8_u35avx512f(__m512d);
}

namespace {

struct simd {
  using vec = __m512d;
  static constexpr int width = hoohash_avx512_width;
  static vec zero() { return _mm512_setzero_pd(); }
  static vec set1(double x) { return _mm512_set1_pd(x); }
  static vec load(const double* p) { return _mm512_load_pd(p); }
  static void store(double* p, vec v) { _mm512_store_pd(p, v); }
  static vec mul(vec a, vec b) { return _mm512_mul_pd(a, b); }
  static vec add(vec a, vec b) { return _mm512_add_pd(a, b); }
  static vec sub(vec a, vec b) { return _mm512_sub_pd(a, b); }
  static vec div(vec a, vec b) { return _mm512_div_pd(a, b); }
  static vec sqrt(vec a) { return _mm512_mask_sqrt_pd(a, 0xFF, a); }
  static vec abs(vec a) { return _mm512_abs_pd(a); }
  static vec select_ge(vec a, vec b, vec x, vec y) {
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(a, b, _CMP_GE_OQ), y, x);
  }
  // The masked form avoids GCC's "uninitialized" warning on the unmasked intrinsic's undefined
  // source.
  static vec floor(vec a) {
    return _mm512_mask_roundscale_pd(a, 0xFF, a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }
  using mask = __mmask8;
  using step_mask = __mmask8;
  static mask le_mask(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
  static mask lt_mask(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static mask ge_mask(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
  static mask ne_mask(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_NEQ_UQ); }
  static mask first_lanes(int count) { return count >= width ? 0xFF : (mask)((1u << count) - 1); }
  static int count(mask m) { return __builtin_popcount(m); }
  // The lanes in m moved to the front, written as a whole vector.
  static void compress_store(double* dst, vec v, mask m) {
    _mm512_storeu_pd(dst, _mm512_maskz_compress_pd(m, v));
  }
  static void compress_store_lanes(int32_t* dst, const int32_t* src, mask m) {
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(dst),
        _mm256_maskz_compress_epi32(m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src))));
  }
  static step_mask step_le(vec a, vec b) { return le_mask(a, b); }
  // Lanes are listed two vectors (16 lanes) at a time, by one compression.
  static constexpr int list_vectors = 2;
  using lane_ids = __m512i;
  static lane_ids first_lane_ids() {
    return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  }
  static lane_ids next_lane_ids(lane_ids ids) {
    return _mm512_add_epi32(ids, _mm512_set1_epi32(list_vectors * width));
  }
  // Writes the numbers of the two vectors' lanes in m to dst in order (a whole vector's room) and
  // returns how many.
  static int list_lanes(int32_t* dst, const mask* m, lane_ids ids) {
    const __mmask16 both = _mm512_kunpackb(m[1], m[0]);
    _mm512_storeu_si512(dst, _mm512_maskz_compress_epi32(both, ids));
    return __builtin_popcount(both);
  }
  // y - floor(y) in one instruction (exact for y >= 0, so its rounding control does not matter).
  static vec frac(vec y) {
    return _mm512_mask_reduce_pd(y, 0xFF, y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }
  static vec sin_band_factor(vec angle, vec s) {
    const __mmask8 special = _mm512_cmp_pd_mask(angle, set1(hoohash::half_pi), _CMP_EQ_OQ) |
                             _mm512_cmp_pd_mask(angle, set1(hoohash::three_half_pi), _CMP_EQ_OQ);
    return _mm512_maskz_mul_pd((__mmask8)~special, s, s);
  }
  static constexpr int trig_width = 8;
  static void sin_vec(const double* x, double* s) {
    _mm512_store_pd(s, Sleef_sind8_u35avx512f(_mm512_loadu_pd(x)));
  }
  static void sin_cos_vec(const double* x, double* s, double* c) {
    const sleef_m512d_2 r = Sleef_sincosd8_u35avx512f(_mm512_loadu_pd(x));
    _mm512_store_pd(s, r.x);
    _mm512_store_pd(c, r.y);
  }
};

}  // namespace

#include "algo/hoohash_lanes_kernel.h"

void hoohash_lanes_avx512(const hoohash_job& job, const uint8_t (*digests)[32],
                          const uint64_t* nonces, uint8_t (*results)[32], double (*row_sums)[64]) {
  lanes_kernel_for_trig<hoohash_avx512_wide.lanes(simd::width)>(job, digests, nonces, results,
                                                                row_sums);
}

void hoohash_lanes_avx512_narrow(const hoohash_job& job, const uint8_t (*digests)[32],
                                 const uint64_t* nonces, uint8_t (*results)[32],
                                 double (*row_sums)[64]) {
  lanes_kernel_for_trig<hoohash_avx512_narrow.lanes(simd::width)>(job, digests, nonces, results,
                                                                  row_sums);
}

bool hoohash_lanes_avx512_trig_check(int samples, uint64_t seed) {
  return vector_trig_check(samples, seed);
}

void hoohash_lanes_avx512_z_test(const double* acc, int n, uint8_t* takes) {
  alignas(64) double v[simd::width];
  for (int k = 0; k < n; k += simd::width) {
    for (int l = 0; l < simd::width; ++l) v[l] = acc[k + l < n ? k + l : k];
    const unsigned bits =
        (unsigned)simd::le_mask(simd::frac(simd::mul(simd::load(v), simd::set1(hoohash::z_scale))),
                                simd::set1(hoohash::transform_threshold));
    for (int l = 0; l < simd::width && k + l < n; ++l) takes[k + l] = (uint8_t)((bits >> l) & 1);
  }
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
