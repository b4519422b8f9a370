// Hoohash v110 edge cases: Z carried across rows, nibble order, big-endian P, the nonce's low byte,
// the transform limit, the exact-angle rule of the sine band.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "algo/hoohash.h"
#include "algo/hoohash_element.h"
#include "algo/hoohash_math.h"
#include "vector_files.h"

namespace {

// A header digest of all 0x11 gives V = 1 everywhere and P = 0 (eight equal groups cancel).
void unit_digest(uint8_t digest[32]) { memset(digest, 0x11, 32); }

TEST(hoohash_edges, z_is_carried_from_row_to_row) {
  hoohash_force_trig(hoohash_trig::libc);
  // Row 0 starts with the one transform (Z = 0); with plain terms of 60 its residues mod 1024 never
  // fall below 0.02 * 1024 and it ends with Z near 0.49. Rows 1..63 add 30 per element and stay
  // clear too. Carrying Z gives exactly one transform; resetting Z per row would give 64.
  auto matrix = std::make_unique<hoohash_matrix>();
  for (int j = 0; j < 64; ++j) matrix->m[j] = 600000.0;
  for (int k = 64; k < 4096; ++k) matrix->m[k] = 300000.0;
  uint8_t digest[32];
  unit_digest(digest);
  auto detail = std::make_unique<hoohash_detail>();
  hoohash_matrix_hash_detail(*matrix, digest, 0, detail.get());
  EXPECT_EQ(detail->transform_count, 1);
  const double first =
      (1.0 * std::exp(std::sin(1.0) + std::cos(1.0))) * 1234.0;  // angle 0 -> adjusted to 1
  EXPECT_NEAR(detail->row_sums[0], first + 63 * 60.0, 1e-6);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(detail->row_sums[i], 1920.0) << "row " << i;
  hoohash_force_trig(hoohash_trig::automatic);
}

TEST(hoohash_edges, zero_matrix_keeps_z_at_zero_and_hits_the_limit) {
  auto matrix = std::make_unique<hoohash_matrix>();
  memset(matrix->m, 0, sizeof matrix->m);
  uint8_t digest[32] = {};  // V = 0: every term is 0, so Z stays 0 and every element transforms
  auto detail = std::make_unique<hoohash_detail>();
  hoohash_matrix_hash_detail(*matrix, digest, 7, detail.get());
  EXPECT_EQ(detail->transform_count, 4096);
  EXPECT_TRUE(detail->over_limit);
  uint8_t result[32], all_ff[32];
  memset(all_ff, 0xFF, 32);
  hoohash_matrix_hash(*matrix, digest, result, 7);
  EXPECT_EQ(memcmp(result, all_ff, 32), 0);
}

TEST(hoohash_edges, nibbles_high_first) {
  uint8_t digest[32] = {0x3C, 0xF0, 0x0A};
  double v[64];
  hoohash::expand_nibbles(digest, v);
  EXPECT_EQ(v[0], 3.0);
  EXPECT_EQ(v[1], 12.0);
  EXPECT_EQ(v[2], 15.0);
  EXPECT_EQ(v[3], 0.0);
  EXPECT_EQ(v[4], 0.0);
  EXPECT_EQ(v[5], 10.0);
}

TEST(hoohash_edges, product_seed_reads_groups_big_endian) {
  struct case_row {
    uint8_t digest[32];
    uint32_t expected;
  };
  const case_row cases[] = {
      {{0, 0, 0, 1}, 1u},
      {{1, 0, 0, 0}, 0x01000000u},
      {{0, 0, 0, 1, 0, 0, 0, 1}, 0u},
      {{0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,
        0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78},
       0xDEADBEEFu ^ 0x12345678u},
  };
  for (const auto& c : cases) EXPECT_EQ(hoohash::product_seed(c.digest), c.expected);
}

TEST(hoohash_edges, only_the_low_nonce_byte_enters_the_matrix_stage) {
  auto state = std::make_unique<hoohash_state>();
  for (int i = 0; i < 32; ++i) state->pre_pow_hash[i] = (uint8_t)(i * 7 + 1);
  state->timestamp = 1725374568455ULL;
  hoohash_generate_matrix(state->pre_pow_hash, &state->matrix);
  uint8_t digest[32], low[32], high[32];
  hoohash_header_digest(state->pre_pow_hash, state->timestamp, 0x1234, digest);
  hoohash_matrix_hash(state->matrix, digest, low, 0x34);
  hoohash_matrix_hash(state->matrix, digest, high, 0xFFFFFFFFFFFF1234ULL);
  EXPECT_EQ(memcmp(low, high, 32), 0);
  // ...but nonces equal modulo 256 still hash differently, through the header digest.
  uint8_t a[32], b[32];
  state->nonce = 0x34;
  hoohash_hash(*state, a);
  state->nonce = 0x134;
  hoohash_hash(*state, b);
  EXPECT_NE(memcmp(a, b, 32), 0);
}

TEST(hoohash_edges, transform_limit_boundary_from_vectors) {
  // Rows with 299..302 evaluations: up to 300 the node's digest stands, above it the result is all
  // ff.
  int seen_300 = 0, seen_301 = 0;
  for (const auto& r : vectors::load("hoohash_v110.tsv")) {
    const int count = std::stoi(r[4]);
    if (count == 300) {
      ++seen_300;
      EXPECT_EQ(r[3], r[5]);
    }
    if (count == 301) ++seen_301;
    if (count > 300) {
      EXPECT_EQ(r[3], std::string(64, 'f'));
    }
  }
  EXPECT_GT(seen_300, 0);
  EXPECT_GT(seen_301, 0);
}

struct counting_math {
  mutable int sin_calls = 0;
  double sin(double x) const {
    ++sin_calls;
    return std::sin(x);
  }
  void sin_cos(double x, double* s, double* c) const {
    *s = std::sin(x);
    *c = std::cos(x);
  }
  double exp(double x) const { return std::exp(x); }
};

TEST(hoohash_edges, sine_band_gives_zero_at_exact_half_pi_angles) {
  counting_math math;
  EXPECT_EQ(hoohash::band_factor(0.5, 1.5707963267948966, math), 0.0);
  EXPECT_EQ(hoohash::band_factor(0.5, 4.71238898038469, math), 0.0);
  EXPECT_EQ(math.sin_calls, 0);
  const double next = std::nextafter(1.5707963267948966, 2.0);
  EXPECT_EQ(hoohash::band_factor(0.5, next, math), std::sin(next) * std::sin(next));
  EXPECT_EQ(math.sin_calls, 1);
  // The other bands ignore the special angles.
  EXPECT_EQ(hoohash::band_factor(0.7, 1.5707963267948966, math),
            1.0 / std::sqrt(1.5707963267948966 + 1.0));
}

TEST(hoohash_edges, angle_bands_and_selector) {
  struct case_row {
    double angle, adjusted, sel;
  };
  // t = angle / 4e6; frac picks the adjustment, the parity of floor(t) half of the selector.
  const case_row cases[] = {
      {0.0, 1.0, 0.0},                                     // frac 0: add f1 = 1
      {1.2e6, 1.2e6 - 1.3, 0.15},                          // frac 0.3: subtract
      {2.4e6, 2.4e6 * 1.6, 0.3},                           // frac 0.6: multiply
      {3.6e6, 3.6e6 / 1.9, 0.45},                          // frac 0.9: divide
      {4.0e6 + 1.2e6, (4.0e6 + 1.2e6) - 1.3, 0.5 + 0.15},  // floor 1: odd, selector + 0.5
  };
  for (const auto& c : cases) {
    double adjusted = 0, sel = 0;
    hoohash::adjust_angle(c.angle, &adjusted, &sel);
    EXPECT_DOUBLE_EQ(adjusted, c.adjusted) << c.angle;
    EXPECT_NEAR(sel, c.sel, 1e-12) << c.angle;
  }
}

TEST(hoohash_edges, z_is_the_fraction_of_acc_over_1024) {
  EXPECT_EQ(hoohash::next_z(0.0), 0.0);
  EXPECT_EQ(hoohash::next_z(512.0), 0.5);
  EXPECT_EQ(hoohash::next_z(1024.0), 0.0);
  EXPECT_EQ(hoohash::next_z(1024.0 + 256.0), 0.25);
  EXPECT_TRUE(hoohash::takes_transform(0.02));
  EXPECT_FALSE(hoohash::takes_transform(std::nextafter(0.02, 1.0)));
}

}  // namespace
