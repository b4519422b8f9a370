// The lane kernel shared by the SIMD variants. A variant includes it after its own target pragma,
// having defined vector traits `simd` (width, zero, set1, load, store, mul, add, floor, le_bits) in
// an anonymous namespace; everything here has internal linkage, so no out-of-line copy built for a
// wider instruction set can stand in for a baseline function elsewhere in the program.
//
// Lanes are nonces of one job, walking the matrix in step. The plain path is a vector multiply then
// a separate add, in the reference's order; Z is computed in the reference's order and compared as
// a vector. A lane that must take the transform path gets its term from the same scalar element
// functions as the reference, one lane at a time, so every digest is the reference's bit for bit.
// Many lanes per step make the "some lane transforms" branch predictable.
#pragma once

namespace {

// A type of this unit only, so the element templates instantiate privately here.
template <class Base>
struct lane_math {
  Base base;
  double sin(double x) const { return base.sin(x); }
  void sin_cos(double x, double* s, double* c) const { base.sin_cos(x, s, c); }
  double exp(double x) const { return base.exp(x); }
};

// Per-nonce data of one block of lanes (one 64-bit mask's worth).
template <int groups>
struct lane_block {
  static constexpr int lanes = simd::width * groups;
  alignas(64) double nibbles[64][lanes];
  alignas(64) double row_sums[64][lanes];
  double p[lanes], n8[lanes];
  int count[lanes];
  uint64_t alive;      // lanes still within the transform limit
  uint64_t transform;  // lanes whose next element takes the transform path

  void load(const uint8_t (*digests)[32], const uint64_t* nonces) {
    for (int l = 0; l < lanes; ++l) {
      double v[64];
      hoohash::expand_nibbles(digests[l], v);
      for (int j = 0; j < 64; ++j) nibbles[j][l] = v[j];
      p[l] = (double)hoohash::product_seed(digests[l]);
      n8[l] = (double)(nonces[l] & 0xFF);
      count[l] = 0;
    }
    alive = lanes == 64 ? ~0ULL : ((1ULL << lanes) - 1);
    transform = alive;  // Z starts at 0: the first element transforms in every lane
  }

  void finish(const uint8_t (*digests)[32], uint8_t (*results)[32]) const {
    for (int l = 0; l < lanes; ++l) {
      const bool over = !(alive & (1ULL << l));
      double sums[64];
      for (int i = 0; i < 64; ++i) sums[i] = over ? 0.0 : row_sums[i][l];
      hoohash_finish_lane(sums, digests[l], over, results[l]);
    }
  }
};

// Element j of one row for every lane of a block: plain terms as vectors, transform terms patched
// in lane by lane, then the accumulators and the next element's transform mask.
template <int groups, class Math>
__attribute__((always_inline)) inline void lane_step(lane_block<groups>& b, typename simd::vec* acc,
                                                     int j, const double* m, const double* scaled,
                                                     const Math& math) {
  using vec = typename simd::vec;
  constexpr int width = simd::width;
  const vec element = simd::set1(scaled[j]);
  vec d[groups];
#pragma GCC unroll 8
  for (int g = 0; g < groups; ++g) d[g] = simd::mul(element, simd::load(&b.nibbles[j][g * width]));
  if (b.transform) {
    alignas(64) double terms[lane_block<groups>::lanes];
#pragma GCC unroll 8
    for (int g = 0; g < groups; ++g) simd::store(&terms[g * width], d[g]);
    uint64_t bits = b.transform;
    do {
      const int l = __builtin_ctzll(bits);
      bits &= bits - 1;
      terms[l] = hoohash::transform_term_select(m[j], b.p[l], b.nibbles[j][l], b.n8[l], math);
      if (++b.count[l] > hoohash_max_transforms) b.alive &= ~(1ULL << l);
    } while (bits);
#pragma GCC unroll 8
    for (int g = 0; g < groups; ++g) d[g] = simd::load(&terms[g * width]);
  }
  const vec z_scale = simd::set1(hoohash::z_scale);
  const vec minus_1024 = simd::set1(-1024.0);
  const vec threshold = simd::set1(hoohash::transform_threshold);
  uint64_t next = 0;
#pragma GCC unroll 8
  for (int g = 0; g < groups; ++g) {
    acc[g] = simd::add(acc[g], d[g]);
    const vec fl = simd::floor(simd::mul(acc[g], z_scale));
    const vec z = simd::mul(simd::add(simd::mul(fl, minus_1024), acc[g]), z_scale);
    next |= (uint64_t)simd::le_bits(z, threshold) << (g * width);
  }
  b.transform = next & b.alive;
}

// `blocks` independent blocks are stepped alternately, so one block's vector work can proceed while
// the other waits on a transform evaluation.
template <int groups, int blocks, class Math>
void lanes_kernel(const hoohash_job& job, const uint8_t (*digests)[32], const uint64_t* nonces,
                  uint8_t (*results)[32], const Math& math) {
  using vec = typename simd::vec;
  constexpr int block_lanes = lane_block<groups>::lanes;
  static_assert(block_lanes <= 64, "lane bits are kept in one 64-bit mask");
  lane_block<groups> block[blocks];
  for (int k = 0; k < blocks; ++k)
    block[k].load(digests + k * block_lanes, nonces + k * block_lanes);
  for (int i = 0; i < 64; ++i) {
    uint64_t any_alive = 0;
    for (int k = 0; k < blocks; ++k) any_alive |= block[k].alive;
    if (!any_alive) break;
    const double* m = job.matrix.m + i * 64;
    const double* scaled = job.scaled + i * 64;
    vec acc[blocks][groups];
    for (int k = 0; k < blocks; ++k)
#pragma GCC unroll 8
      for (int g = 0; g < groups; ++g) acc[k][g] = simd::zero();
    for (int j = 0; j < 64; ++j) {
#pragma GCC unroll 8
      for (int k = 0; k < blocks; ++k) lane_step<groups>(block[k], acc[k], j, m, scaled, math);
    }
    for (int k = 0; k < blocks; ++k)
#pragma GCC unroll 8
      for (int g = 0; g < groups; ++g)
        simd::store(&block[k].row_sums[i][g * simd::width], acc[k][g]);
  }
  for (int k = 0; k < blocks; ++k)
    block[k].finish(digests + k * block_lanes, results + k * block_lanes);
}

// The kernel for the sin/cos choice in effect, with direct calls for the SLEEF builds.
template <int groups, int blocks>
void lanes_kernel_for_trig(const hoohash_job& job, const uint8_t (*digests)[32],
                           const uint64_t* nonces, uint8_t (*results)[32]) {
  const hoohash_trig_table& table = hoohash_trig_current();
  switch (table.kind) {
    case hoohash_trig::sleef_fma:
      lanes_kernel<groups, blocks>(job, digests, nonces, results,
                                   lane_math<hoohash_sleef_fma_math>{});
      break;
    case hoohash_trig::sleef_plain:
      lanes_kernel<groups, blocks>(job, digests, nonces, results,
                                   lane_math<hoohash_sleef_plain_math>{});
      break;
    default:
      lanes_kernel<groups, blocks>(job, digests, nonces, results,
                                   lane_math<hoohash_host_math>{hoohash_host_math{&table}});
      break;
  }
}

}  // namespace
