// Shared by the device math tests and the comparison tool: the error of a result in ulps against a
// quad-precision value, transform angles drawn the way the hash draws them, and the Hoohash digest
// computed with gpu_device_math in place of the host's libraries.
#pragma once

#include <quadmath.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "algo/hoohash.h"
#include "algo/hoohash_element.h"
#include "blake3.h"
#include "gpu/kernels/device_math.h"

namespace device_math_support {

// |got - exact| in units of the last place of the double nearest exact (the smallest subnormal's
// place below the normal range). NaN and infinite references must be met exactly.
inline double ulp_error(double got, __float128 exact) {
  const double rounded = (double)exact;
  if (std::isnan(rounded)) return std::isnan(got) ? 0.0 : std::numeric_limits<double>::infinity();
  if (std::isinf(rounded)) return got == rounded ? 0.0 : std::numeric_limits<double>::infinity();
  if (!std::isfinite(got)) return std::numeric_limits<double>::infinity();
  int exponent = exact == 0 ? -1074 : ilogbq(exact) - 52;
  if (exponent < -1074) exponent = -1074;
  return (double)(fabsq((__float128)got - exact) / ldexpq((__float128)1, exponent));
}

// Distance in representable doubles between two finite doubles of any signs.
inline uint64_t ulp_distance(double a, double b) {
  auto key = [](double x) {
    int64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits < 0 ? (int64_t)0x8000000000000000ULL - bits : bits;  // monotonic in x
  };
  const int64_t ka = key(a), kb = key(b);
  return ka > kb ? (uint64_t)ka - (uint64_t)kb
                 : (uint64_t)kb - (uint64_t)ka;  // wraps, never overflows
}

// Angles as the transform path forms them: a matrix element of a random job, the product seed and
// a nibble of a random header digest, a low nonce byte, then the banded adjustment.
class hash_angle_source {
 public:
  explicit hash_angle_source(uint64_t seed) : rng_(seed) { new_job(); }

  // The adjusted angle; *sel receives the band selector.
  double next(double* sel) {
    if (++draws_ % 4096 == 0) new_job();
    uint8_t digest[32];
    for (int k = 0; k < 32; k += 8) {
      const uint64_t word = rng_();
      memcpy(digest + k, &word, 8);
    }
    double v[64];
    hoohash::expand_nibbles(digest, v);
    const double p = (double)hoohash::product_seed(digest);
    const uint64_t pick = rng_();
    const double m = matrix_->m[pick % (hoohash_dim * hoohash_dim)];
    const double n8 = (double)((pick >> 32) & 0xFF);
    const double angle = ((m * p) * v[(pick >> 40) % 64]) + n8;
    double adjusted = 0.0;
    hoohash::adjust_angle(angle, &adjusted, sel);
    return adjusted;
  }

 private:
  void new_job() {
    uint8_t seed[32];
    for (int k = 0; k < 32; k += 8) {
      const uint64_t word = rng_();
      memcpy(seed + k, &word, 8);
    }
    hoohash_generate_matrix(seed, matrix_.get());
  }

  std::mt19937_64 rng_;
  std::unique_ptr<hoohash_matrix> matrix_ = std::make_unique<hoohash_matrix>();
  uint64_t draws_ = 0;
};

// The matrix stage and final BLAKE3 with gpu_device_math, element by element as the CPU reference
// runs them (same order, same 300-evaluation limit).
inline void device_math_matrix_hash(const hoohash_matrix& matrix, const uint8_t digest[32],
                                    uint64_t nonce, uint8_t result[32]) {
  const gpu_device_math math;
  double v[64];
  hoohash::expand_nibbles(digest, v);
  const double p = (double)hoohash::product_seed(digest);
  const double n8 = (double)(nonce & 0xFF);
  double z = 0.0;
  int count = 0;
  double out[64];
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
    if (count > hoohash_max_transforms) {
      memset(result, 0xFF, 32);
      return;
    }
  }
  uint8_t mixed[32];
  for (int n = 0; n < 32; ++n)
    mixed[n] = digest[n] ^ hoohash::fold_pair(out[2 * n], out[2 * n + 1]);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, mixed, 32);
  blake3_hasher_finalize(&hasher, result, 32);
}

inline void device_math_hash(const hoohash_state& state, uint8_t result[32]) {
  uint8_t digest[32];
  hoohash_header_digest(state.pre_pow_hash, state.timestamp, state.nonce, digest);
  device_math_matrix_hash(state.matrix, digest, state.nonce, result);
}

}  // namespace device_math_support
