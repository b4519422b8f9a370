// Pool-side share targets against the miner's own target arithmetic.
#include <gtest/gtest.h>

#include <cmath>

#include "algo/targets.h"
#include "pool_target.h"

namespace {

u256_be bytes_from_hex(const char* hex) {
  u256_be out{};
  for (int i = 0; i < 32; i++) out[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return out;
}

// The digest whose little-endian value equals a big-endian number.
std::array<uint8_t, 32> le_digest(const u256_be& value) {
  std::array<uint8_t, 32> d{};
  for (int i = 0; i < 32; i++) d[i] = value[31 - i];
  return d;
}

double be_value(const u256_be& v) {
  double out = 0;
  for (uint8_t b : v) out = out * 256 + b;
  return out;
}

u256_be minus_one(u256_be v) {
  for (int i = 31; i >= 0; i--)
    if (v[i]-- != 0) break;
  return v;
}

}  // namespace

TEST(PoolHtnTarget, IsTwoToThe224OverTheDifficulty) {
  EXPECT_EQ(htn_pool_target(1.0), bytes_from_hex("0000000100000000000000000000000000000000000000000000000000000000"));
  EXPECT_EQ(htn_pool_target(256.0), bytes_from_hex("0000000001000000000000000000000000000000000000000000000000000000"));
  // Rounded to 53 bits as a Go big.Float: 2^224 / 3 keeps only its leading 53 bits.
  EXPECT_EQ(htn_pool_target(3.0), bytes_from_hex("0000000055555555555554000000000000000000000000000000000000000000"));
  u256_be all_ff;
  all_ff.fill(0xff);
  EXPECT_EQ(htn_pool_target(0.0), all_ff);
  EXPECT_EQ(htn_pool_target(-1.0), all_ff);
  EXPECT_EQ(htn_pool_target(1e-12), all_ff);  // 2^224 * 1e12 does not fit 256 bits
}

TEST(PoolHtnTarget, DigestMustBeStrictlyBelow) {
  for (double d : {1.0, 3.0, 0.0001, 1e-7, 12345.678}) {
    u256_be target = htn_pool_target(d);
    EXPECT_FALSE(htn_digest_meets(le_digest(target), target)) << d;
    EXPECT_TRUE(htn_digest_meets(le_digest(minus_one(target)), target)) << d;
  }
}

TEST(PoolHtnTarget, AgreesWithTheMinersTarget) {
  // The miner floors (2^224 - 1) / d exactly; the bridge rounds 2^224 / d to 53 bits. Integer powers
  // of two differ by exactly one; everything else agrees to the precision of a double.
  for (double d : {1.0, 2.0, 1024.0}) {
    uint8_t miner[32];
    hoohash_target_from_difficulty(d, miner);
    EXPECT_EQ(minus_one(htn_pool_target(d)), (u256_be{std::to_array(miner)})) << d;
  }
  for (double d : {3.0, 1.0 / 1024, 0.0001, 1e-7, 0.37, 4096.5, 1e9}) {
    uint8_t miner[32];
    hoohash_target_from_difficulty(d, miner);
    double pool = be_value(htn_pool_target(d)), ours = be_value(std::to_array(miner));
    EXPECT_NEAR(ours / pool, 1.0, 1e-12) << d;
  }
}

TEST(PoolPepewTarget, DifficultyOneIsFfffTimesTwoTo224) {
  EXPECT_EQ(pepew_pool_target(1.0), bytes_from_hex("0000ffff00000000000000000000000000000000000000000000000000000000"));
  EXPECT_EQ(pepew_pool_target(65536.0), bytes_from_hex("00000000ffff0000000000000000000000000000000000000000000000000000"));
  EXPECT_EQ(pepew_pool_target(3.0), bytes_from_hex("0000555500000000000000000000000000000000000000000000000000000000"));
}

TEST(PoolPepewTarget, AgreesWithTheMinersScaledTarget) {
  // The miner divides the pool difficulty by 65536 and truncates a 64-bit mantissa that can hold as
  // few as ~38 significant bits (difficulty 1000), so agreement is to about 1e-12.
  for (double d : {1.0, 3.0, 0.001, 0.37, 7.5, 1000.0, 123456.789, 1e9}) {
    uint32_t words[8];
    difficulty_to_target_words(words, d / 65536.0);
    uint8_t miner_be[32];
    target_words_to_be(words, miner_be);
    double pool = be_value(pepew_pool_target(d)), ours = be_value(std::to_array(miner_be));
    EXPECT_NEAR(ours / pool, 1.0, 1e-9) << d;
  }
}

TEST(PoolPepewTarget, DigestAtTheTargetIsAShare) {
  u256_be target = pepew_pool_target(2.0);
  EXPECT_TRUE(pepew_digest_meets(target, target));
  u256_be above = target;
  above[31] = 1;
  EXPECT_FALSE(pepew_digest_meets(above, target));
  EXPECT_NEAR(pepew_digest_difficulty(target), 2.0, 1e-9);
}
