// Hoohash matrix stage in AVX2 lanes: 1,024 nonces per call (256 vectors of 4), 8 for
// tails.
#include <immintrin.h>

#include <cstdint>

#include "algo/hoohash_element.h"
#include "algo/hoohash_lanes.h"
#include "algo/hoohash_math.h"

// The rest of this unit is built for avx2 whatever the baseline. GCC takes its target pragma;
// clang ignores that pragma, so it is given the same feature as an attribute on every function
// (the standard headers the kernel uses come in first, so no inline copy of theirs is built wider).
#if defined(__clang__)
#include <cstring>
#include <memory>
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

// SLEEF's AVX2 u35 functions (sleef.h declares them only to units compiled for AVX2).
struct sleef_m256d_2 {
  __m256d x, y;
};
extern "C" {
__m256d Sleef_sind4_u35avx2(__m256d);
sleef_m256d_2 Sleef_sincosd4_u35avx2(__m256d);
}

namespace {

// For each set of 8 lanes (two vectors), the numbers of its lanes in order, then zeros: the lane
// step lists the lanes of two vectors with one load and one add, and a row below 16 moves the
// 32-bit lanes of a 4-bit set to the front (8 KB).
struct lane_offset_table {
  alignas(32) int32_t offsets[256][8];
};
constexpr lane_offset_table make_lane_offsets() {
  lane_offset_table t{};
  for (int m = 0; m < 256; ++m) {
    int out = 0;
    for (int lane = 0; lane < 8; ++lane)
      if (m & (1 << lane)) t.offsets[m][out++] = lane;
  }
  return t;
}
constexpr lane_offset_table lane_offsets = make_lane_offsets();

// 32-bit lane orders that move the 64-bit lanes of each 4-bit set to the front, in order.
struct double_list_table {
  alignas(32) int32_t order[16][8];
};
constexpr double_list_table make_double_lists() {
  double_list_table t{};
  for (int m = 0; m < 16; ++m) {
    int out = 0;
    for (int lane = 0; lane < 4; ++lane)
      if (m & (1 << lane)) {
        t.order[m][2 * out] = 2 * lane;
        t.order[m][2 * out + 1] = 2 * lane + 1;
        ++out;
      }
  }
  return t;
}
constexpr double_list_table double_lists = make_double_lists();

struct simd {
  using vec = __m256d;
  static constexpr int width = hoohash_avx2_width;
  static vec zero() { return _mm256_setzero_pd(); }
  static vec set1(double x) { return _mm256_set1_pd(x); }
  static vec load(const double* p) { return _mm256_load_pd(p); }
  static void store(double* p, vec v) { _mm256_store_pd(p, v); }
  static vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
  static vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
  static vec sub(vec a, vec b) { return _mm256_sub_pd(a, b); }
  static vec div(vec a, vec b) { return _mm256_div_pd(a, b); }
  static vec sqrt(vec a) { return _mm256_sqrt_pd(a); }
  static vec abs(vec a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
  static vec select_ge(vec a, vec b, vec x, vec y) {
    return _mm256_blendv_pd(y, x, _mm256_cmp_pd(a, b, _CMP_GE_OQ));
  }
  static vec floor(vec a) { return _mm256_floor_pd(a); }
  using mask = unsigned;
  using step_mask = __m256d;
  static step_mask step_le(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
  static mask le_mask(vec a, vec b) {
    return (unsigned)_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_LE_OQ));
  }
  static mask lt_mask(vec a, vec b) {
    return (unsigned)_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_LT_OQ));
  }
  static mask ge_mask(vec a, vec b) {
    return (unsigned)_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_GE_OQ));
  }
  static mask ne_mask(vec a, vec b) {
    return (unsigned)_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_NEQ_UQ));
  }
  static mask first_lanes(int count) { return count >= width ? 0xFu : (1u << count) - 1; }
  static int count(mask m) { return __builtin_popcount(m); }
  // The lanes in m moved to the front, written as a whole vector.
  static void compress_store(double* dst, vec v, mask m) {
    const __m256i order =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(double_lists.order[m]));
    _mm256_storeu_pd(dst, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), order)));
  }
  static void compress_store_lanes(int32_t* dst, const int32_t* src, mask m) {
    const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(lane_offsets.offsets[m]));
    _mm_storeu_ps(reinterpret_cast<float*>(dst),
                  _mm_permutevar_ps(_mm_loadu_ps(reinterpret_cast<const float*>(src)), order));
  }
  // Lanes are listed two vectors (8 lanes) at a time; lane_ids holds the first lane's number in
  // every 32-bit element.
  static constexpr int list_vectors = 2;
  using lane_ids = __m256i;
  static lane_ids first_lane_ids() { return _mm256_setzero_si256(); }
  static lane_ids next_lane_ids(lane_ids ids) {
    return _mm256_add_epi32(ids, _mm256_set1_epi32(list_vectors * width));
  }
  // Writes the numbers of the two vectors' lanes in m to dst in order (8 entries' room) and
  // returns how many.
  static int list_lanes(int32_t* dst, const step_mask* m, lane_ids ids) {
    const unsigned bits =
        (unsigned)_mm256_movemask_pd(m[0]) | ((unsigned)_mm256_movemask_pd(m[1]) << 4);
    const __m256i offsets =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(lane_offsets.offsets[bits]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_add_epi32(ids, offsets));
    return __builtin_popcount(bits);
  }
  static vec frac(vec y) { return _mm256_sub_pd(y, _mm256_floor_pd(y)); }
  static vec sin_band_factor(vec angle, vec s) {
    const __m256d special =
        _mm256_or_pd(_mm256_cmp_pd(angle, set1(hoohash::half_pi), _CMP_EQ_OQ),
                     _mm256_cmp_pd(angle, set1(hoohash::three_half_pi), _CMP_EQ_OQ));
    return _mm256_andnot_pd(special, _mm256_mul_pd(s, s));
  }
  static constexpr int trig_width = 4;
  static void sin_vec(const double* x, double* s) {
    _mm256_store_pd(s, Sleef_sind4_u35avx2(_mm256_loadu_pd(x)));
  }
  static void sin_cos_vec(const double* x, double* s, double* c) {
    const sleef_m256d_2 r = Sleef_sincosd4_u35avx2(_mm256_loadu_pd(x));
    _mm256_store_pd(s, r.x);
    _mm256_store_pd(c, r.y);
  }
};

}  // namespace

#include "algo/hoohash_lanes_kernel.h"

void hoohash_lanes_avx2(const hoohash_job& job, const uint8_t (*digests)[32],
                        const uint64_t* nonces, uint8_t (*results)[32], double (*row_sums)[64]) {
  lanes_kernel_for_trig<hoohash_avx2_wide.lanes(simd::width)>(job, digests, nonces, results,
                                                              row_sums);
}

void hoohash_lanes_avx2_narrow(const hoohash_job& job, const uint8_t (*digests)[32],
                               const uint64_t* nonces, uint8_t (*results)[32],
                               double (*row_sums)[64]) {
  lanes_kernel_for_trig<hoohash_avx2_narrow.lanes(simd::width)>(job, digests, nonces, results,
                                                                row_sums);
}

bool hoohash_lanes_avx2_trig_check(int samples, uint64_t seed) {
  return vector_trig_check(samples, seed);
}

void hoohash_lanes_avx2_z_test(const double* acc, int n, uint8_t* takes) {
  alignas(64) double v[simd::width];
  for (int k = 0; k < n; k += simd::width) {
    for (int l = 0; l < simd::width; ++l) v[l] = acc[k + l < n ? k + l : k];
    const unsigned bits =
        simd::le_mask(simd::frac(simd::mul(simd::load(v), simd::set1(hoohash::z_scale))),
                      simd::set1(hoohash::transform_threshold));
    for (int l = 0; l < simd::width && k + l < n; ++l) takes[k + l] = (uint8_t)((bits >> l) & 1);
  }
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
