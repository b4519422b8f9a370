// XELIS hash v3: the algorithm's published cases on every path, scratchpad reuse, the paths
// against each other on random work, the dispatcher, and the step arithmetic's edges.
#include "algo/xelis_v3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "algo/xelis_v3_core.h"
#include "vector_files.h"

namespace {

constexpr xelis_path all_paths[] = {xelis_path::portable, xelis_path::aesni_avx2};

std::string hash_hex(xelis_path path, const uint8_t* work, xelis_scratch* scratch) {
  uint8_t out[xelis_hash_size];
  if (!xelis_hash_v3_on(path, work, scratch, out)) return "unsupported";
  return bin2hex(out, sizeof out);
}

// The reference library's published cases: the all-zero work and its fixed sample work.
const struct {
  const char* name;
  const char* work;
  const char* hash;
} published[] = {
    {"zero work", "", "69ac67285efd5ca22afc05c4ecee5bda169de4e9ef08fa39d4a6798494cd67a3"},
    {"sample work",
     "acec6cd4b51f6d2d2cf236e18f85592cb36c27bf2074e5213f822178b959928d0a4fb76bee7a5cde19865a6b746e"
     "ec35ff05d67e18d861c794effd66c7b8e8fd9e9156bb70514e46506e21259fe9c601b26cd2646d9b6a7c7c535932"
     "c573e7204a025c2f19dc87f97aacdc898fea44bc",
     "f208b0decb1b68bb162844494f4f41538a650a74c22999155ca30ccee79c4653"},
};

TEST(xelis_v3, published_cases_on_every_path) {
  auto scratch = std::make_unique<xelis_scratch>();
  for (const auto& c : published) {
    std::vector<uint8_t> work(xelis_work_size, 0);
    if (*c.work) work = vectors::bytes(c.work);
    ASSERT_EQ(work.size(), xelis_work_size) << c.name;
    for (xelis_path path : all_paths) {
      if (!xelis_path_supported(path)) continue;
      EXPECT_EQ(hash_hex(path, work.data(), scratch.get()), c.hash)
          << c.name << " on " << xelis_path_name(path);
    }
  }
}

// Whatever the pad holds before (a previous hash, garbage), the hash depends on the work alone.
TEST(xelis_v3, dirty_scratchpad_gives_the_same_hash) {
  auto scratch = std::make_unique<xelis_scratch>();
  uint8_t work[xelis_work_size];
  for (size_t k = 0; k < sizeof work; ++k) work[k] = (uint8_t)k;
  for (xelis_path path : all_paths) {
    if (!xelis_path_supported(path)) continue;
    memset(scratch.get(), 0, sizeof *scratch);
    const std::string clean = hash_hex(path, work, scratch.get());
    EXPECT_EQ(hash_hex(path, work, scratch.get()), clean) << xelis_path_name(path);
    memset(scratch.get(), 0xA5, sizeof *scratch);
    EXPECT_EQ(hash_hex(path, work, scratch.get()), clean) << xelis_path_name(path);
  }
}

TEST(xelis_v3, paths_agree_on_random_work) {
  if (!xelis_path_supported(xelis_path::aesni_avx2)) GTEST_SKIP() << "no AES-NI/AVX2";
  auto scratch = std::make_unique<xelis_scratch>();
  std::mt19937_64 rng(3);
  uint8_t work[xelis_work_size];
  std::string previous;
  for (int n = 0; n < 24; ++n) {
    for (auto& b : work) b = (uint8_t)rng();
    // Some cases differ from the last only at the nonce offset, as successive scan nonces do.
    if (n % 2) work[40] ^= 1;
    const std::string portable = hash_hex(xelis_path::portable, work, scratch.get());
    EXPECT_EQ(hash_hex(xelis_path::aesni_avx2, work, scratch.get()), portable) << "case " << n;
    EXPECT_NE(portable, previous);
    previous = portable;
  }
}

TEST(xelis_v3, dispatcher_forces_and_restores) {
  uint8_t work[xelis_work_size] = {};
  auto scratch = std::make_unique<xelis_scratch>();
  uint8_t out[xelis_hash_size];
  for (xelis_path path : all_paths) {
    if (!xelis_path_supported(path)) {
      EXPECT_FALSE(xelis_force_path(path));
      continue;
    }
    ASSERT_TRUE(xelis_force_path(path));
    EXPECT_EQ(xelis_path_in_use(), path);
    xelis_hash_v3(work, scratch.get(), out);
    EXPECT_EQ(bin2hex(out, sizeof out), published[0].hash) << xelis_path_name(path);
  }
  ASSERT_TRUE(xelis_force_path(xelis_path::automatic));
  EXPECT_EQ(xelis_path_in_use(), xelis_path_supported(xelis_path::aesni_avx2)
                                     ? xelis_path::aesni_avx2
                                     : xelis_path::portable);
}

// The integer square root keeps the definition's wrapping products: from (2^32 - 1)^2 up, the
// corrected square (2^32)^2 wraps to 0, so the root comes out one too high (two when the binary64
// estimate itself is 2^32).
TEST(xelis_v3_steps, integer_square_root_edges) {
  const struct {
    uint64_t n, root;
  } cases[] = {
      {0, 0},
      {1, 1},
      {3, 1},
      {4, 2},
      {99, 9},
      {100, 10},
      {(1ULL << 53) + 1, 94906265ULL},          // the estimate is exact here
      {0xfffffffc00000004ULL, 0xfffffffeULL},   // (2^32 - 2)^2
      {0xfffffffe00000000ULL, 0xfffffffeULL},   // (2^32 - 1)^2 - 1: estimate too high, corrected
      {0xfffffffe00000001ULL, 0x100000000ULL},  // (2^32 - 1)^2: the wrap begins
      {0xfffffffffffff000ULL, 0x100000000ULL},  // estimate 2^32 - 1
      {0xffffffffffffffffULL, 0x100000001ULL},  // estimate 2^32
  };
  for (const auto& c : cases) EXPECT_EQ(xelis::isqrt(c.n), c.root) << c.n;
}

TEST(xelis_v3_steps, modular_power_edges) {
  const struct {
    uint64_t base, exp, m, expected;
  } cases[] = {
      {2, 10, 1000, 24}, {5, 0, 7, 1},
      {5, 0, 1, 1},  // the result starts unreduced
      {9, 3, 1, 0},      {0xffffffffffffffffULL, 2, 0xfffffffffffffffbULL, 16},  // (m + 4)^2 mod m
      {3, 5, 0, 0},  // no modulus: defined as 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(xelis::modular_power(c.base, c.exp, c.m), c.expected)
        << c.base << "^" << c.exp << " mod " << c.m;
}

TEST(xelis_v3_steps, map_index_stays_in_one_half) {
  std::mt19937_64 rng(1);
  for (int n = 0; n < 100000; ++n) ASSERT_LT(xelis::map_index(rng()), xelis::half_words);
  EXPECT_EQ(xelis::map_index(0), 0u);
  EXPECT_LT(xelis::map_index(~0ULL), xelis::half_words);
}

}  // namespace
