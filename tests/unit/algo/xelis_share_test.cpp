// The XELIS share test at its boundaries: equal to floor(2^256 / d) passes, one above fails, the
// hash read big-endian.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/targets_xelis.h"
#include "vector_files.h"

namespace {

TEST(xelis_share, hash_against_floor_of_two_to_256_over_difficulty) {
  const struct {
    const char* hash;
    double difficulty;
    bool meets;
  } cases[] = {
      // d = 1: the target 2^256 is above every hash.
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 1, true},
      // d = 2: target 2^255.
      {"8000000000000000000000000000000000000000000000000000000000000000", 2, true},
      {"8000000000000000000000000000000000000000000000000000000000000001", 2, false},
      {"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 2, true},
      // d = 3: 2^256 = 3 * 0x55..55 + 1.
      {"5555555555555555555555555555555555555555555555555555555555555555", 3, true},
      {"5555555555555555555555555555555555555555555555555555555555555556", 3, false},
      // d = 2^32: target 2^224; byte 0 is the most significant.
      {"0000000100000000000000000000000000000000000000000000000000000000", 4294967296.0, true},
      {"0000000100000000000000000000000000000000000000000000000000000001", 4294967296.0, false},
      {"00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 4294967296.0, true},
      {"ff00000000000000000000000000000000000000000000000000000000000000", 4294967296.0, false},
      // d = 2^64 - 1: target 2^192 + 2^128 + 2^64 + 1.
      // d = 2^64 (the nearest double to 2^64 - 1): target 2^192.
      {"0000000000000001000000000000000000000000000000000000000000000000", 18446744073709551615.0,
       true},
      {"0000000000000001000000000000000000000000000000000000000000000001", 18446744073709551615.0,
       false},
      {"0000000000000000000000000000000000000000000000000000000000000000", 18446744073709551615.0,
       true},
      // Fractional pool difficulties. d = 1.5: 2^257 = 3 * 0xaa..aa + 2; d = 2.5: 2^257 = 5 *
      // 0x66..66 + 2.
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1.5, true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", 1.5, false},
      {"6666666666666666666666666666666666666666666666666666666666666666", 2.5, true},
      {"6666666666666666666666666666666666666666666666666666666666666667", 2.5, false},
      // d = 0.5: the target 2^257 is above every hash; d = 2^-40 as well.
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0.5, true},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", std::ldexp(1.0, -40),
       true},
      // d = 3 * 2^254: target floor(4 / 3) = 1.
      {"0000000000000000000000000000000000000000000000000000000000000001", std::ldexp(3.0, 254),
       true},
      {"0000000000000000000000000000000000000000000000000000000000000002", std::ldexp(3.0, 254),
       false},
      // Far beyond 2^256: only the zero hash.
      {"0000000000000000000000000000000000000000000000000000000000000001", 1e300, false},
      {"0000000000000000000000000000000000000000000000000000000000000000", 1e300, true},
      // The all-zero work's XELIS v3 hash (about 0.41 * 2^256).
      {"69ac67285efd5ca22afc05c4ecee5bda169de4e9ef08fa39d4a6798494cd67a3", 2, true},
      {"69ac67285efd5ca22afc05c4ecee5bda169de4e9ef08fa39d4a6798494cd67a3", 3, false},
      // No difficulty (zero, negative, not a number, infinite): nothing meets it.
      {"0000000000000000000000000000000000000000000000000000000000000000", 0, false},
      {"0000000000000000000000000000000000000000000000000000000000000000", -2, false},
      {"0000000000000000000000000000000000000000000000000000000000000000", NAN, false},
      {"0000000000000000000000000000000000000000000000000000000000000000", INFINITY, false},
  };
  for (const auto& c : cases) {
    const auto hash = vectors::bytes(c.hash);
    ASSERT_EQ(hash.size(), 32u);
    EXPECT_EQ(xelis_hash_meets_difficulty(hash.data(), c.difficulty), c.meets)
        << c.hash << " at difficulty " << c.difficulty;
  }
}

}  // namespace

namespace {

TEST(xelis_share, hash_difficulty_is_two_to_256_over_the_hash) {
  EXPECT_DOUBLE_EQ(
      xelis_hash_difficulty(
          vectors::bytes("8000000000000000000000000000000000000000000000000000000000000000")
              .data()),
      2.0);
  EXPECT_DOUBLE_EQ(
      xelis_hash_difficulty(
          vectors::bytes("0000000100000000000000000000000000000000000000000000000000000000")
              .data()),
      4294967296.0);
  EXPECT_TRUE(std::isinf(xelis_hash_difficulty(std::vector<uint8_t>(32, 0).data())));
}

}  // namespace
