// The XELIS share test at its boundaries: equal to floor(2^256 / d) passes, one above fails, the
// hash read big-endian.
#include <gtest/gtest.h>

#include <string>

#include "algo/targets_xelis.h"
#include "vector_files.h"

namespace {

TEST(xelis_share, hash_against_floor_of_two_to_256_over_difficulty) {
  const struct {
    const char* hash;
    uint64_t difficulty;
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
      {"0000000100000000000000000000000000000000000000000000000000000000", 1ULL << 32, true},
      {"0000000100000000000000000000000000000000000000000000000000000001", 1ULL << 32, false},
      {"00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 1ULL << 32, true},
      {"ff00000000000000000000000000000000000000000000000000000000000000", 1ULL << 32, false},
      // d = 2^64 - 1: target 2^192 + 2^128 + 2^64 + 1.
      {"0000000000000001000000000000000100000000000000010000000000000001", ~0ULL, true},
      {"0000000000000001000000000000000100000000000000010000000000000002", ~0ULL, false},
      {"0000000000000000000000000000000000000000000000000000000000000000", ~0ULL, true},
      // The all-zero work's XELIS v3 hash (about 0.41 * 2^256).
      {"69ac67285efd5ca22afc05c4ecee5bda169de4e9ef08fa39d4a6798494cd67a3", 2, true},
      {"69ac67285efd5ca22afc05c4ecee5bda169de4e9ef08fa39d4a6798494cd67a3", 3, false},
      // No difficulty: nothing meets it.
      {"0000000000000000000000000000000000000000000000000000000000000000", 0, false},
  };
  for (const auto& c : cases) {
    const auto hash = vectors::bytes(c.hash);
    ASSERT_EQ(hash.size(), 32u);
    EXPECT_EQ(xelis_hash_meets_difficulty(hash.data(), c.difficulty), c.meets)
        << c.hash << " at difficulty " << c.difficulty;
  }
}

}  // namespace
