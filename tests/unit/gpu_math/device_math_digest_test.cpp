// Hoohash digests computed with gpu_device_math equal the network's vectors and the CPU reference
// under each sin/cos library the CPU may use.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "../algo/vector_files.h"
#include "device_math_support.h"

namespace {

using device_math_support::device_math_hash;

TEST(device_math_digest, matches_every_vector_row) {
  const auto rows = vectors::load("hoohash_v110.tsv");
  ASSERT_GT(rows.size(), 200u);
  auto state = std::make_unique<hoohash_state>();
  for (const auto& r : rows) {
    // Columns 0 to 3 are the pre-pow hash, timestamp, nonce and expected digest; each row must
    // have six columns.
    ASSERT_EQ(r.size(), 6u);
    const auto seed = vectors::bytes(r[0]);
    ASSERT_EQ(seed.size(), 32u);
    memcpy(state->pre_pow_hash, seed.data(), 32);
    // The matrix is regenerated from each row's pre-pow hash, so no row depends on the one before
    // it.
    hoohash_generate_matrix(state->pre_pow_hash, &state->matrix);
    state->timestamp = std::stoull(r[1]);
    state->nonce = std::stoull(r[2]);
    uint8_t result[32];
    device_math_hash(*state, result);
    EXPECT_EQ(vectors::hex(result, 32), r[3]) << r[0] << " " << r[1] << " " << r[2];
  }
}

std::vector<hoohash_trig> trig_choices() {
  // libc and sleef_plain are always tested. sleef_fma is added only when the CPU reports FMA, and
  // __builtin_cpu_init must run before __builtin_cpu_supports.
  std::vector<hoohash_trig> choices = {hoohash_trig::libc, hoohash_trig::sleef_plain};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("fma")) choices.push_back(hoohash_trig::sleef_fma);
  return choices;
}

// Forces the CPU's trig library before each test and restores the automatic choice afterwards, so
// later tests see the default.
class device_math_digest_vs_cpu : public testing::TestWithParam<hoohash_trig> {
 protected:
  void SetUp() override { hoohash_force_trig(GetParam()); }
  void TearDown() override { hoohash_force_trig(hoohash_trig::automatic); }
};

// Several random jobs, consecutive nonces from a random start: every digest equals the CPU's.
TEST_P(device_math_digest_vs_cpu, random_jobs_match) {
  // The seed depends on the library, so each parameter draws its own jobs, and the same ones on
  // every run.
  std::mt19937_64 rng(0xd16e57 + (uint64_t)GetParam());
  auto state = std::make_unique<hoohash_state>();
  int limited = 0;
  for (int job = 0; job < 4; ++job) {
    // Four 64-bit draws fill the 32-byte pre-pow hash.
    for (int k = 0; k < 32; k += 8) {
      const uint64_t word = rng();
      memcpy(state->pre_pow_hash + k, &word, 8);
    }
    state->timestamp = rng();
    hoohash_generate_matrix(state->pre_pow_hash, &state->matrix);
    const uint64_t first = rng();
    for (uint64_t n = 0; n < 750; ++n) {
      // first + n may wrap past 2^64; the unsigned addition is well defined.
      state->nonce = first + n;
      uint8_t cpu[32], gpu[32];
      hoohash_hash(*state, cpu);
      device_math_hash(*state, gpu);
      ASSERT_EQ(vectors::hex(gpu, 32), vectors::hex(cpu, 32))
          << "job " << job << " nonce " << state->nonce;
      const uint8_t ff[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      // Counts digests of 32 bytes of 0xFF, the result a nonce over the transform limit gives, as
      // device_math_matrix_hash shows.
      limited += memcmp(cpu, ff, 32) == 0;
    }
  }
  // Most nonces finish under the transform limit, so the digests compare real row sums.
  EXPECT_LT(limited, 4 * 750 / 2);
}

INSTANTIATE_TEST_SUITE_P(trig, device_math_digest_vs_cpu, testing::ValuesIn(trig_choices()),
                         [](const testing::TestParamInfo<hoohash_trig>& info) {
                           std::string name = hoohash_trig_name(info.param);
                           // Hyphens are replaced because gtest parameter names may hold only
                           // letters, digits and underscores.
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
