// The Hoohash v110 reference against the network's vectors, through every entry point and every
// sin/cos library.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "algo/hoohash.h"
#include "vector_files.h"

namespace {

std::vector<hoohash_trig> trig_choices() {
  std::vector<hoohash_trig> choices = {hoohash_trig::libc, hoohash_trig::sleef_plain};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("fma")) choices.push_back(hoohash_trig::sleef_fma);
  return choices;
}

class trig_forced : public testing::TestWithParam<hoohash_trig> {
 protected:
  void SetUp() override { hoohash_force_trig(GetParam()); }
  void TearDown() override { hoohash_force_trig(hoohash_trig::automatic); }
};

TEST_P(trig_forced, digests_match_every_vector_row) {
  const auto rows = vectors::load("hoohash_v110.tsv");
  ASSERT_GT(rows.size(), 200u);
  auto state = std::make_unique<hoohash_state>();
  std::string last_seed;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 6u);
    if (r[0] != last_seed) {
      const auto seed = vectors::bytes(r[0]);
      ASSERT_EQ(seed.size(), 32u);
      memcpy(state->pre_pow_hash, seed.data(), 32);
      hoohash_generate_matrix(state->pre_pow_hash, &state->matrix);
      last_seed = r[0];
    }
    state->timestamp = std::stoull(r[1]);
    state->nonce = std::stoull(r[2]);
    uint8_t result[32];
    hoohash_hash(*state, result);
    EXPECT_EQ(vectors::hex(result, 32), r[3]) << r[0] << " " << r[1] << " " << r[2];

    uint8_t header72[72], via72[32], header80[80], via80[32];
    hoohash_build_header72(state->pre_pow_hash, state->timestamp, header72);
    hoohash_hash_header72(state->matrix, header72, state->nonce, via72);
    memcpy(header80, header72, 72);
    for (int i = 0; i < 8; ++i) header80[72 + i] = (uint8_t)(state->nonce >> (8 * i));
    hoohash_hash_header80(state->matrix, header80, via80);
    EXPECT_EQ(vectors::hex(via72, 32), r[3]);
    EXPECT_EQ(vectors::hex(via80, 32), r[3]);

    uint8_t digest[32];
    hoohash_header_digest(state->pre_pow_hash, state->timestamp, state->nonce, digest);
    auto detail = std::make_unique<hoohash_detail>();
    hoohash_matrix_hash_detail(state->matrix, digest, state->nonce, detail.get());
    EXPECT_EQ(detail->transform_count, std::stoi(r[4]));
    EXPECT_EQ(detail->over_limit, std::stoi(r[4]) > hoohash_max_transforms);
    EXPECT_EQ(vectors::hex(detail->result, 32), r[3]);
    EXPECT_EQ(vectors::hex(detail->unlimited_result, 32), r[5]);
  }
}

TEST_P(trig_forced, stages_match_intermediate_values) {
  const auto rows = vectors::load("hoohash_v110_stages.tsv");
  ASSERT_EQ(rows.size(), 8u);
  auto matrix = std::make_unique<hoohash_matrix>();
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 9u);
    const auto seed = vectors::bytes(r[0]);
    hoohash_generate_matrix(seed.data(), matrix.get());
    uint8_t digest[32];
    hoohash_header_digest(seed.data(), std::stoull(r[1]), std::stoull(r[2]), digest);
    EXPECT_EQ(vectors::hex(digest, 32), r[3]);
    auto detail = std::make_unique<hoohash_detail>();
    hoohash_matrix_hash_detail(*matrix, digest, std::stoull(r[2]), detail.get());
    EXPECT_EQ(detail->product_seed, (uint32_t)std::stoul(r[4]));
    EXPECT_EQ(detail->transform_count, std::stoi(r[5]));
    // Accumulators come from another math library: the last bits may differ, the folded bytes may
    // not.
    std::stringstream bits(r[6]);
    std::string word;
    for (int i = 0; i < 64; ++i) {
      ASSERT_TRUE(std::getline(bits, word, ','));
      const uint64_t pattern = std::stoull(word, nullptr, 16);
      double expected;
      memcpy(&expected, &pattern, 8);
      EXPECT_NEAR(detail->row_sums[i], expected, 1e-6 * expected) << "row " << i;
    }
    EXPECT_EQ(vectors::hex(detail->folded, 32), r[7]);
    // This table lists the node's digest, which has no transform limit.
    EXPECT_EQ(vectors::hex(detail->unlimited_result, 32), r[8]);
    EXPECT_EQ(detail->over_limit, detail->transform_count > hoohash_max_transforms);
  }
}

INSTANTIATE_TEST_SUITE_P(libraries, trig_forced, testing::ValuesIn(trig_choices()),
                         [](const testing::TestParamInfo<hoohash_trig>& info) {
                           std::string name = hoohash_trig_name(info.param);
                           for (auto& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

TEST(hoohash_matrix_generation, elements_match_bit_patterns) {
  const auto rows = vectors::load("hoohash_matrix.tsv");
  ASSERT_GE(rows.size(), 30u);
  auto matrix = std::make_unique<hoohash_matrix>();
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 5u);
    hoohash_generate_matrix(vectors::bytes(r[0]).data(), matrix.get());
    const int index = std::stoi(r[1]) * 64 + std::stoi(r[2]);
    uint64_t bits;
    memcpy(&bits, &matrix->m[index], 8);
    EXPECT_EQ(bits, std::stoull(r[4], nullptr, 16)) << r[0] << " " << r[1] << "," << r[2];
  }
}

TEST(hoohash_matrix_generation, every_element_lies_in_range) {
  auto matrix = std::make_unique<hoohash_matrix>();
  const uint8_t seeds[3][32] = {
      {0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
  for (const auto& seed : seeds) {
    hoohash_generate_matrix(seed, matrix.get());
    for (double v : matrix->m) {
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1000000.0);
    }
  }
}

TEST(hoohash_trig_dispatch, automatic_choice_follows_the_cpu) {
  hoohash_force_trig(hoohash_trig::automatic);
  __builtin_cpu_init();
  const hoohash_trig expected = !__builtin_cpu_supports("avx2") ? hoohash_trig::libc
                                : __builtin_cpu_supports("fma") ? hoohash_trig::sleef_fma
                                                                : hoohash_trig::sleef_plain;
  EXPECT_EQ(hoohash_trig_in_use(), expected);
  hoohash_force_trig(hoohash_trig::libc);
  EXPECT_EQ(hoohash_trig_in_use(), hoohash_trig::libc);
  hoohash_force_trig(hoohash_trig::automatic);
  EXPECT_EQ(hoohash_trig_in_use(), expected);
}

}  // namespace
