// Internal seam between the batch driver and the SIMD kernels that evaluate several nonces of one
// job together.
#pragma once

#include <cstdint>

#include "algo/hoohash_batch.h"

// Computes results[k] for exactly the kernel's lane count of header digests; nonces supply the low
// bytes. With row_sums not null, also the 64 row sums of every lane within the transform limit.
using hoohash_lanes_kernel = void (*)(const hoohash_job& job, const uint8_t (*digests)[32],
                                      const uint64_t* nonces, uint8_t (*results)[32],
                                      double (*row_sums)[64]);

// Kernel shapes: lanes = width x groups x blocks, all walking the matrix in step.
struct hoohash_lane_shape {
  int groups, blocks;
  constexpr int lanes(int width) const { return width * groups * blocks; }
};
constexpr hoohash_lane_shape hoohash_avx2_wide{16, 16}, hoohash_avx2_narrow{2, 1};
constexpr hoohash_lane_shape hoohash_avx512_wide{8, 16}, hoohash_avx512_narrow{2, 1};
constexpr int hoohash_avx2_width = 4, hoohash_avx512_width = 8;
static_assert(hoohash_avx2_wide.lanes(hoohash_avx2_width) <= (int)hoohash_batch_lanes &&
                  hoohash_avx512_wide.lanes(hoohash_avx512_width) <= (int)hoohash_batch_lanes,
              "a wide kernel call fits in one batch");

// Each variant has a wide kernel for full groups and a narrow one for short tails.
void hoohash_lanes_avx2(const hoohash_job& job, const uint8_t (*digests)[32],
                        const uint64_t* nonces, uint8_t (*results)[32], double (*row_sums)[64]);
void hoohash_lanes_avx2_narrow(const hoohash_job& job, const uint8_t (*digests)[32],
                               const uint64_t* nonces, uint8_t (*results)[32],
                               double (*row_sums)[64]);
void hoohash_lanes_avx512(const hoohash_job& job, const uint8_t (*digests)[32],
                          const uint64_t* nonces, uint8_t (*results)[32], double (*row_sums)[64]);
void hoohash_lanes_avx512_narrow(const hoohash_job& job, const uint8_t (*digests)[32],
                                 const uint64_t* nonces, uint8_t (*results)[32],
                                 double (*row_sums)[64]);

// Lane-independent tail shared by the kernels: XOR the folded row sums into the digest, final
// BLAKE3. over_limit gives 32 bytes of 0xFF instead.
void hoohash_finish_lane(const uint8_t product[32], const uint8_t digest[32], bool over_limit,
                         uint8_t result[32]);

// Whether the variant's vector sin and sin/cos give SLEEF's scalar FMA results on `samples`
// arguments spread over every binade the hash can reach, in vectors of one reduction range (the
// kernels check 8192 once per process and use the vector functions only if they agree).
bool hoohash_lanes_avx2_trig_check(int samples, uint64_t seed);
bool hoohash_lanes_avx512_trig_check(int samples, uint64_t seed);

// The kernels' vector Z test on accumulators acc[0..n): takes[k] = 1 where the next element
// transforms (for the tests, against hoohash::next_z).
void hoohash_lanes_avx2_z_test(const double* acc, int n, uint8_t* takes);
void hoohash_lanes_avx512_z_test(const double* acc, int n, uint8_t* takes);
