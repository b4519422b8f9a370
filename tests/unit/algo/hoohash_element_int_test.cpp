// The integer chain (hoohash_element_int.h) against the processor's own double operations: every
// nibble with every exponent, every exponent pair of the running sum, the Z boundary at every
// multiple of 1024, and random operands. VEK_LONG_CHECKS=1 adds runs of tens of millions of operands
// (about a minute; not part of the test command).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "algo/hoohash.h"
#include "algo/hoohash_element.h"
#include "algo/hoohash_element_int.h"

namespace {

using hoohash_int::int_double;

uint64_t bits_of(double x) {
  uint64_t b;
  memcpy(&b, &x, sizeof b);
  return b;
}

double double_of(uint64_t b) {
  double x;
  memcpy(&x, &b, sizeof x);
  return x;
}

bool long_checks() {
  const char* v = std::getenv("VEK_LONG_CHECKS");
  return v != nullptr && strcmp(v, "1") == 0;
}

// A significand pattern: random, with its low k bits cleared (k random) so that exact halves and
// short fractions, where rounding ties live, come up often.
uint64_t fraction(std::mt19937_64& rng) {
  uint64_t f = rng() & hoohash_int::fraction_mask;
  const int k = (int)(rng() % 56);
  if (k > 0) f &= ~((k >= 52 ? hoohash_int::fraction_mask : (1ULL << k) - 1));
  if (rng() % 16 == 0) f |= hoohash_int::fraction_mask >> (rng() % 52);  // runs of ones
  return f;
}

uint64_t with_field(uint64_t field, uint64_t frac) { return (field << 52) | frac; }

// Checks one multiply; counts failures through gtest.
void check_term(uint64_t m_bits, uint32_t v) {
  const double expected = hoohash::plain_term(double_of(m_bits), (double)v);
  const uint64_t got = hoohash_int::pack(hoohash_int::plain_term(m_bits, v));
  ASSERT_EQ(got, bits_of(expected)) << std::hexfloat << double_of(m_bits) << " x " << v;
}

void check_add(uint64_t a, uint64_t b) {
  const double expected = double_of(a) + double_of(b);
  const uint64_t got =
      hoohash_int::pack(hoohash_int::add(hoohash_int::unpack(a), hoohash_int::unpack(b)));
  ASSERT_EQ(got, bits_of(expected)) << std::hexfloat << double_of(a) << " + " << double_of(b);
}

void check_z(uint64_t acc) {
  const bool expected = hoohash::takes_transform(hoohash::next_z(double_of(acc)));
  ASSERT_EQ(hoohash_int::takes_transform(hoohash_int::unpack(acc)), expected)
      << std::hexfloat << double_of(acc);
  if (double_of(acc) < 0x1p64) {
    ASSERT_EQ(hoohash_int::truncate(hoohash_int::unpack(acc)), (uint64_t)double_of(acc));
  }
}

// Exponent fields a prepared entry can have (M x 1e-4 with M in [2.3e-4, 1e6]) and those of the
// running sum and its terms (down to the tiniest sin^2 terms, up to 2^18): checked with margins.
constexpr uint64_t prepared_low = 1023 - 40, prepared_high = 1023 + 8;
constexpr uint64_t sum_low = 1023 - 200, sum_high = 1023 + 24;

}  // namespace

TEST(hoohash_int_plain_term, every_nibble_with_every_exponent_and_edge_significands) {
  std::mt19937_64 rng(1);
  for (uint64_t field = prepared_low; field <= prepared_high; ++field)
    for (uint32_t v = 0; v < 16; ++v) {
      // Every low byte of the significand (the bits the rounding reads) under fixed and random
      // high bits, and the largest significands, whose rounding carries into the exponent.
      for (uint64_t low = 0; low < 256; ++low) {
        check_term(with_field(field, low), v);
        check_term(with_field(field, (hoohash_int::fraction_mask & ~0xFFULL) | low), v);
        check_term(with_field(field, (rng() & hoohash_int::fraction_mask & ~0xFFULL) | low), v);
      }
      for (int i = 0; i < 200; ++i) check_term(with_field(field, fraction(rng)), v);
    }
  check_term(0, 7);  // a zero entry
}

TEST(hoohash_int_plain_term, every_prepared_entry_of_random_jobs) {
  // The real operands: the hash's own matrices, prepared as the kernels read them.
  auto matrix = std::make_unique<hoohash_matrix>();
  std::mt19937_64 rng(2);
  for (int job = 0; job < 8; ++job) {
    uint8_t seed[32];
    for (auto& b : seed) b = (uint8_t)rng();
    hoohash_generate_matrix(seed, matrix.get());
    for (double m : matrix->m)
      for (uint32_t v = 0; v < 16; ++v) check_term(bits_of(hoohash::scaled_element(m)), v);
  }
  // The extremes of the generator: r = 0, 1, 2^32 - 2 and 2^32 - 1.
  for (uint64_t r : {0ULL, 1ULL, 4294967294ULL, 4294967295ULL})
    for (uint32_t v = 0; v < 16; ++v)
      check_term(bits_of(hoohash::scaled_element(((double)r / 4294967295.0) * 1000000.0)), v);
}

TEST(hoohash_int_add, every_exponent_pair_with_random_and_tie_significands) {
  std::mt19937_64 rng(3);
  for (uint64_t fa = sum_low; fa <= sum_high; ++fa)
    for (uint64_t fb = sum_low; fb <= fa; ++fb)
      for (int i = 0; i < 24; ++i) {
        const uint64_t a = with_field(fa, fraction(rng)), b = with_field(fb, fraction(rng));
        check_add(a, b);
        check_add(b, a);
      }
}

TEST(hoohash_int_add, zeros_subnormals_and_carries) {
  const uint64_t top = with_field(1040, hoohash_int::fraction_mask);  // just below a power of two
  const uint64_t cases[][2] = {
      {0, 0},
      {0, bits_of(3.5)},
      {bits_of(1e-300), 0},
      {1, 1},                                         // subnormals
      {hoohash_int::fraction_mask, 1},                // to the smallest normal
      {hoohash_int::fraction_mask, bits_of(1e-300)},  // subnormal + normal
      {top, bits_of(double_of(top) * 0x1p-53)},       // exactly half an ulp: ties to even
      {top, bits_of(double_of(top) * 0x1p-52)},       // one ulp: carries to the next exponent
      {top, bits_of(double_of(top) * 0x1p-60)},       // a sticky bit only
      {bits_of(98304.0), bits_of(1e-30)},             // far apart
  };
  for (const auto& c : cases) {
    check_add(c[0], c[1]);
    check_add(c[1], c[0]);
  }
}

TEST(hoohash_int_z, boundary_at_every_multiple_of_1024_and_every_exponent) {
  // acc = 1024k + 1024 x 0.02 and its neighbours: the test flips exactly there.
  for (int k = 0; k < 256; ++k) {
    const double edge = 1024.0 * k + 1024.0 * hoohash::transform_threshold;
    uint64_t b = bits_of(edge);
    for (uint64_t d = 0; d < 8; ++d) {
      check_z(b + d);
      check_z(b - d);
    }
    check_z(bits_of(1024.0 * k));
    if (k > 0) check_z(bits_of(1024.0 * k) - 1);  // just below the multiple
  }
  std::mt19937_64 rng(4);
  for (uint64_t field = 0; field <= 1023 + 70; ++field)
    for (int i = 0; i < 2000; ++i) check_z(with_field(field, fraction(rng)));
}

// Whole rows, as the kernels run them: random prepared entries and nibbles, with transform terms
// mixed in where Z asks for one.
TEST(hoohash_int_chain, rows_of_random_terms_give_the_double_chain_bit_for_bit) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> entry(0.0, 1000000.0), factor(0.0, 4.2);
  for (int row = 0; row < 20000; ++row) {
    double acc = 0.0;
    bool transform = hoohash::takes_transform(0.0);
    int_double acc_int{0, 0};
    bool transform_int = true;
    for (int j = 0; j < 64; ++j) {
      const uint32_t v = (uint32_t)(rng() & 15);
      const double m = hoohash::scaled_element(entry(rng));
      double d;
      if (transform) {
        d = hoohash::transform_term_from_factor((double)v, factor(rng));
      } else {
        d = hoohash::plain_term(m, (double)v);
      }
      const int_double d_int = transform_int ? hoohash_int::unpack(bits_of(d))
                                             : hoohash_int::plain_term(bits_of(m), v);
      acc = acc + d;
      transform = hoohash::takes_transform(hoohash::next_z(acc));
      acc_int = hoohash_int::add(acc_int, d_int);
      transform_int = hoohash_int::takes_transform(acc_int);
      ASSERT_EQ(hoohash_int::pack(acc_int), bits_of(acc)) << "row " << row << " element " << j;
      ASSERT_EQ(transform_int, transform) << "row " << row << " element " << j;
    }
  }
}

// Opt-in: tens of millions of random operands over each operation's whole domain.
TEST(hoohash_int_long, tens_of_millions_of_random_operands) {
  if (!long_checks()) GTEST_SKIP() << "set VEK_LONG_CHECKS=1";
  std::mt19937_64 rng(6);
  const uint64_t n = 40000000;
  for (uint64_t i = 0; i < n; ++i) {
    // Prepared entries from every 32-bit draw r the generator can make.
    const double m = ((double)(uint32_t)rng() / 4294967295.0) * 1000000.0;
    check_term(bits_of(hoohash::scaled_element(m)), (uint32_t)(rng() & 15));
    // Sums over all normal exponents that cannot overflow, and the subnormals.
    const uint64_t fa = rng() % 2046, fb = rng() % 2046;  // below infinity's field
    check_add(with_field(fa, fraction(rng)), with_field(fb, fraction(rng)));
    check_z(with_field(rng() % 1100, fraction(rng)));
  }
}
