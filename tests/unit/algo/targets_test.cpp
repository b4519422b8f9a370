// Difficulty <-> target conversions and the share tests, as tables of cases.
#include "algo/targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/hex.h"

namespace {

std::string hex32(const uint8_t* b) { return bin2hex(b, 32); }

std::string words_hex(const uint32_t w[8]) {  // most significant word first
  char text[8 * 8 + 1];
  for (int i = 0; i < 8; ++i) snprintf(text + 8 * i, 9, "%08x", w[7 - i]);
  return text;
}

const std::string ff64(64, 'f');

TEST(hoohash_targets, difficulty_to_big_endian_target) {
  struct case_row {
    double diff;
    std::string target;
  };
  const case_row cases[] = {
      {1.0, "00000000" + std::string(56, 'f')},
      {256.0, "0000000000" + std::string(54, 'f')},
      {3.0, "0000000055555555555555555555555555555555555555555555555555555555"},  // divides evenly
      {0.5, "00000001" + std::string(55, 'f') + "e"},
      {4294967296.0, "0000000000000000" + std::string(48, 'f')},
      {1.5, "00000000aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {std::ldexp(1.0, 224), std::string(63, '0') + "0"},  // quotient just below 1
      {std::ldexp(1.0, -33), ff64},                        // needs 33 bytes: easiest target
      {0.0, ff64},
      {-1.0, ff64},
      {std::numeric_limits<double>::infinity(), ff64},
      {std::numeric_limits<double>::quiet_NaN(), ff64},
      {std::numeric_limits<double>::denorm_min(), ff64},
  };
  for (const auto& c : cases) {
    uint8_t target[32];
    memset(target, 0xAB, 32);
    hoohash_target_from_difficulty(c.diff, target);
    EXPECT_EQ(hex32(target), c.target) << c.diff;
  }
}

TEST(hoohash_targets, exact_floor_for_a_divisor_that_is_not_an_integer) {
  // (2^224 - 1) / 2^-32 = 2^256 - 2^32: the largest target that still fits.
  uint8_t target[32];
  hoohash_target_from_difficulty(std::ldexp(1.0, -32), target);
  EXPECT_EQ(hex32(target), std::string(56, 'f') + "00000000");
}

TEST(hoohash_targets, derived_difficulty) {
  struct case_row {
    double diff;
    double derived;
  };
  const case_row cases[] = {
      {1.0, 4294901760.0 / 4294967295.0}, {256.0, 4294901760.0 / 16777215.0},
      {0.5, 4294901760.0 / 8589934591.0}, {-5.0, 4294901760.0 / 18446744073709551615.0},
      {std::ldexp(1.0, 224), 0.0},  // first 8 bytes zero
  };
  for (const auto& c : cases) {
    uint8_t target[32];
    EXPECT_DOUBLE_EQ(hoohash_target_from_difficulty(c.diff, target), c.derived) << c.diff;
    EXPECT_DOUBLE_EQ(hoohash_difficulty_from_target(target), c.derived) << c.diff;
  }
  uint8_t target[32];
  EXPECT_NEAR(hoohash_target_from_difficulty(1.0, target), 0.99998474, 1e-8);
}

TEST(generic_targets, difficulty_to_target_words) {
  struct case_row {
    double diff;
    std::string words;  // most significant word first
  };
  const case_row cases[] = {
      {1.0, "00000000ffff0000000000000000000000000000000000000000000000000000"},
      {65536.0, "000000000000ffff000000000000000000000000000000000000000000000000"},
      {0.5, "00000001fffe0000000000000000000000000000000000000000000000000000"},
      {2.0, "000000007fff8000000000000000000000000000000000000000000000000000"},
      {4294967296.0, "0000000000000000ffff00000000000000000000000000000000000000000000"},
      {0.0, ff64},
      {-3.0, ff64},
      {std::numeric_limits<double>::quiet_NaN(), ff64},
      {1e-12, ff64},  // quotient beyond 64 bits
      {std::ldexp(1.0, 200),
       std::string(56, '0') + "00ffff00"},  // six steps, then m = 0xFFFF0000 / 256 in word 0
  };
  for (const auto& c : cases) {
    uint32_t target[8];
    memset(target, 0xAB, sizeof target);
    difficulty_to_target_words(target, c.diff);
    EXPECT_EQ(words_hex(target), c.words) << c.diff;
  }
}

TEST(xelis_targets, difficulty_to_target) {
  struct case_row {
    double diff;
    std::string words;  // most significant word first
  };
  const case_row cases[] = {
      {0.0, ff64},
      {-1.0, ff64},
      {2.0, "8" + std::string(63, '0')},
      {4.0, "4" + std::string(63, '0')},
      {65536.0, "0001" + std::string(60, '0')},
      {1.0, std::string(64, '0')},  // 2^256 does not fit: the low 256 bits are zero
      {std::ldexp(1.0, 300), std::string(64, '0')},  // quotient below one
  };
  for (const auto& c : cases) {
    uint32_t target[8];
    xel_target_from_difficulty(target, c.diff);
    EXPECT_EQ(words_hex(target), c.words) << c.diff;
  }
  uint32_t three[8];
  xel_target_from_difficulty(three, 3.0);  // 80-bit precision: the top 64 bits of 2^256/3 are exact
  EXPECT_EQ(words_hex(three).substr(0, 16), "5555555555555555");
  uint32_t by_mode[8];
  set_target_words_for_mode(by_mode, 4.0, true);
  EXPECT_EQ(words_hex(by_mode), "4" + std::string(63, '0'));
  set_target_words_for_mode(by_mode, 1.0, false);
  EXPECT_EQ(words_hex(by_mode), "00000000ffff" + std::string(52, '0'));
}

TEST(share_tests, hoohash_hash_is_read_little_endian_and_must_be_strictly_below) {
  uint8_t target[32] = {};
  target[3] = 0x10;  // 00 00 00 10 00 ...
  struct case_row {
    int byte;
    uint8_t value;
    bool meets;
  };
  // The hash is all zero but one byte; hash byte 31 - i faces target byte i.
  const case_row cases[] = {
      {28, 0x0F, true},                     // below the target's top byte
      {28, 0x10, false},                    // equal in every byte: not a share
      {28, 0x11, false}, {27, 0xFF, true},  // lower significance
      {3, 0xFF, true},                      // the hash's byte 3 is among its least significant
      {31, 0x01, false},                    // most significant hash byte above zero
  };
  for (const auto& c : cases) {
    uint8_t hash[32] = {};
    hash[c.byte] = c.value;
    EXPECT_EQ(hoohash_hash_meets_target(hash, target), c.meets) << c.byte << " " << (int)c.value;
  }
  uint8_t all_ff[32], easiest[32];
  memset(all_ff, 0xFF, 32);
  memset(easiest, 0xFF, 32);
  EXPECT_FALSE(hoohash_hash_meets_target(all_ff, easiest));
}

TEST(share_tests, pepew_hash_is_read_big_endian_and_equality_passes) {
  uint32_t target[8] = {};
  target[7] = 0x00001000;  // big-endian bytes: 00 00 10 00 00 ...
  struct case_row {
    int byte;
    uint8_t value;
    bool meets;
  };
  const case_row cases[] = {
      {2, 0x10, true},  // equal: a share
      {2, 0x0F, true}, {2, 0x11, false}, {1, 0x01, false}, {31, 0xFF, true},
  };
  for (const auto& c : cases) {
    uint8_t hash[32] = {};
    hash[c.byte] = c.value;
    EXPECT_EQ(pepew_hash_meets_target(hash, target), c.meets) << c.byte << " " << (int)c.value;
  }
  uint32_t easiest[8];
  memset(easiest, 0xFF, sizeof easiest);
  uint8_t all_ff[32];
  memset(all_ff, 0xFF, 32);
  EXPECT_TRUE(pepew_hash_meets_target(
      all_ff, easiest));  // only the all-ff target admits the over-limit digest
}

TEST(target_layouts, byte_reversal) {
  uint8_t be[32], le[32];
  for (int i = 0; i < 32; ++i) be[i] = (uint8_t)i;
  target_be_to_le(be, le);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(le[i], 31 - i);
  uint32_t words[8] = {0x03020100, 0, 0, 0, 0, 0, 0, 0x1F1E1D1C};
  uint8_t from_words[32];
  target_words_to_be(words, from_words);
  EXPECT_EQ(from_words[0], 0x1F);
  EXPECT_EQ(from_words[3], 0x1C);
  EXPECT_EQ(from_words[31], 0x00);
  EXPECT_EQ(from_words[28], 0x03);
}

}  // namespace
