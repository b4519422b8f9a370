// Every fast path against the scalar reference: the shared vectors, random jobs and nonces
// (including jobs at the transform limit and partial lane groups), forced sin/cos libraries, and
// the scan entry point.
#include "algo/hoohash_batch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/hoohash.h"
#include "algo/hoohash_lanes.h"
#include "algo/hoohash_math.h"
#include "algo/targets.h"
#include "vector_files.h"

namespace {

std::vector<hoohash_path> supported_paths() {
  std::vector<hoohash_path> out;
  for (hoohash_path p : {hoohash_path::reference, hoohash_path::avx2, hoohash_path::avx512})
    if (hoohash_path_supported(p)) out.push_back(p);
  return out;
}

std::string path_test_name(const testing::TestParamInfo<hoohash_path>& info) {
  return hoohash_path_name(info.param);
}

class fast_path : public testing::TestWithParam<hoohash_path> {
 protected:
  void SetUp() override {
    hoohash_force_path(GetParam());
    ASSERT_EQ(hoohash_path_in_use(), GetParam());
  }
  void TearDown() override {
    hoohash_force_path(hoohash_path::automatic);
    hoohash_force_trig(hoohash_trig::automatic);
  }
};

// A random job, prepared for both paths.
void make_job(hoohash_job* job, hoohash_state* state, std::mt19937_64& rng) {
  for (auto& b : state->pre_pow_hash) b = (uint8_t)rng();
  state->timestamp = rng();
  hoohash_generate_matrix(state->pre_pow_hash, &state->matrix);
  hoohash_job_prepare_from_matrix(job, state->matrix, state->pre_pow_hash, state->timestamp);
}

struct compare_stats {
  size_t hashes = 0, over_limit = 0, mismatches = 0;
};

// Hashes count random nonces (batches of varying, lane-unaligned sizes) on both paths and compares
// the digests; every other batch goes through the header digests' entry and compares the row sums
// too, bit for bit.
void compare_random(std::mt19937_64& rng, const hoohash_job& job, hoohash_state& state,
                    size_t count, compare_stats* stats, int sums_every = 2) {
  std::vector<uint64_t> nonces;
  std::vector<std::array<uint8_t, 32>> digests, header_digests;
  std::vector<std::array<double, 64>> sums;
  auto detail = std::make_unique<hoohash_detail>();
  size_t done = 0;
  for (int batch = 1; done < count; ++batch) {
    const bool with_sums = batch % sums_every == 0;
    // Sizes up to two wide groups and a tail: full groups, padded tails, narrow tails and single
    // nonces.
    const size_t n = std::min<size_t>(count - done, 1 + rng() % (2 * hoohash_batch_lanes + 100));
    nonces.resize(n);
    digests.resize(n);
    for (size_t k = 0; k < n; ++k) {
      // Mostly consecutive nonces (what a scan does), sometimes random or equal modulo 256.
      const uint64_t r = rng();
      nonces[k] = (r % 4 == 0)        ? r
                  : (r % 4 == 1 && k) ? nonces[k - 1] + 256
                                      : (k ? nonces[k - 1] + 1 : r);
    }
    if (with_sums) {
      header_digests.resize(n);
      sums.resize(n);
      for (size_t k = 0; k < n; ++k)
        hoohash_header_digest(state.pre_pow_hash, state.timestamp, nonces[k],
                              header_digests[k].data());
      hoohash_matrix_hash_batch(job, reinterpret_cast<uint8_t(*)[32]>(header_digests.data()),
                                nonces.data(), n, reinterpret_cast<uint8_t(*)[32]>(digests.data()),
                                reinterpret_cast<double(*)[64]>(sums.data()));
    } else {
      hoohash_hash_batch(job, nonces.data(), n, reinterpret_cast<uint8_t(*)[32]>(digests.data()));
    }
    for (size_t k = 0; k < n; ++k) {
      state.nonce = nonces[k];
      uint8_t expected[32];
      hoohash_hash(state, expected);
      ++stats->hashes;
      const bool over = expected[0] == 0xFF && expected[31] == 0xFF && expected[15] == 0xFF;
      if (over) ++stats->over_limit;
      bool same = memcmp(expected, digests[k].data(), 32) == 0;
      if (with_sums && !over) {
        hoohash_matrix_hash_detail(job.matrix, header_digests[k].data(), nonces[k], detail.get());
        same = same && memcmp(sums[k].data(), detail->row_sums, sizeof detail->row_sums) == 0;
      }
      if (!same && ++stats->mismatches <= 5) {
        ADD_FAILURE() << "nonce " << nonces[k] << " (position " << k << " of " << n
                      << "): expected " << vectors::hex(expected, 32) << " got "
                      << vectors::hex(digests[k].data(), 32)
                      << (with_sums ? " (digests and row sums compared)" : "");
      }
    }
    done += n;
  }
}

TEST_P(fast_path, vectors_match) {
  // Each job's vector nonces sit in a full wide group, at its first and last lanes and at block
  // edges, among other nonces of the job that are checked against the reference.
  const size_t group = std::max((size_t)hoohash_path_lanes(GetParam()), hoohash_batch_lanes);
  auto job = std::make_unique<hoohash_job>();
  auto state = std::make_unique<hoohash_state>();
  std::vector<uint64_t> nonces;
  std::vector<std::string> expected;
  auto flush = [&] {
    std::vector<uint64_t> batch(group);
    std::vector<size_t> where(nonces.size());
    for (size_t k = 0; k < group; ++k) batch[k] = nonces[0] + 1000 + k;
    const size_t positions[] = {0, group - 1, 63, 64, 255, 256, 100, 1, 2, 3};
    for (size_t k = 0; k < nonces.size(); ++k) {
      where[k] = positions[k % std::size(positions)] % group;
      batch[where[k]] = nonces[k];
    }
    std::vector<std::array<uint8_t, 32>> got(group);
    hoohash_hash_batch(*job, batch.data(), group, reinterpret_cast<uint8_t(*)[32]>(got.data()));
    for (size_t k = 0; k < nonces.size(); ++k)
      EXPECT_EQ(vectors::hex(got[where[k]].data(), 32), expected[k]) << "nonce " << nonces[k];
    for (size_t k = 0; k < group; k += 37) {
      state->nonce = batch[k];
      uint8_t want[32];
      hoohash_hash(*state, want);
      EXPECT_EQ(vectors::hex(got[k].data(), 32), vectors::hex(want, 32)) << "lane " << k;
    }
    nonces.clear();
    expected.clear();
  };
  std::string current_seed;
  uint64_t timestamp = 0;
  for (const auto& r : vectors::load("hoohash_v110.tsv")) {
    if (r[0] != current_seed || std::stoull(r[1]) != timestamp) {
      if (!nonces.empty()) flush();
      current_seed = r[0];
      timestamp = std::stoull(r[1]);
      const std::vector<uint8_t> seed = vectors::bytes(r[0]);
      hoohash_job_prepare(job.get(), seed.data(), timestamp);
      memcpy(state->pre_pow_hash, seed.data(), 32);
      state->timestamp = timestamp;
      state->matrix = job->matrix;
    }
    nonces.push_back(std::stoull(r[2]));
    expected.push_back(r[3]);
  }
  flush();
}

TEST_P(fast_path, random_jobs_and_nonces_match_the_reference) {
  std::mt19937_64 rng(0x5eed0001u + (unsigned)GetParam());
  auto job = std::make_unique<hoohash_job>();
  auto state = std::make_unique<hoohash_state>();
  compare_stats stats;
  for (int jobs = 0; jobs < 4; ++jobs) {
    make_job(job.get(), state.get(), rng);
    compare_random(rng, *job, *state, 2 * hoohash_batch_lanes, &stats);
  }
  EXPECT_EQ(stats.mismatches, 0u);
}

TEST_P(fast_path, lanes_over_the_transform_limit_in_every_position) {
  // About one nonce in 200 makes more than 300 transform evaluations: find a few, then hash them
  // among ordinary nonces in lane positions at every kind of boundary.
  std::mt19937_64 rng(2024);
  auto job = std::make_unique<hoohash_job>();
  auto state = std::make_unique<hoohash_state>();
  make_job(job.get(), state.get(), rng);
  auto detail = std::make_unique<hoohash_detail>();
  std::vector<uint64_t> heavy, ordinary;
  for (uint64_t nonce = 0; nonce < 20000 && heavy.size() < 3; ++nonce) {
    uint8_t digest[32];
    hoohash_header_digest(state->pre_pow_hash, state->timestamp, nonce, digest);
    hoohash_matrix_hash_detail(job->matrix, digest, nonce, detail.get());
    if (detail->over_limit)
      heavy.push_back(nonce);
    else if (ordinary.size() < 300)
      ordinary.push_back(nonce);
  }
  ASSERT_EQ(heavy.size(), 3u);
  // Heavy lanes at the edges of vectors, blocks and groups of every kernel, in a batch with a
  // padded tail.
  const size_t group = (size_t)hoohash_path_lanes(GetParam());
  const size_t size = 2 * group + 3;
  std::vector<uint64_t> nonces(size);
  for (size_t k = 0; k < size; ++k) nonces[k] = ordinary[k % ordinary.size()];
  size_t placed = 0;
  for (size_t position : {0,   1,   3,   4,   7,   8,   15,  16,  31,  32,  63, 64,
                          127, 128, 255, 256, 257, 258, 447, 448, 511, 512, 513})
    if (position < size) nonces[position] = heavy[placed++ % heavy.size()];
  nonces[group - 1] = heavy[0];
  nonces[group] = heavy[1];
  nonces[size - 1] = heavy[2];
  std::vector<std::array<uint8_t, 32>> got(size);
  hoohash_hash_batch(*job, nonces.data(), size, reinterpret_cast<uint8_t(*)[32]>(got.data()));
  size_t over = 0;
  for (size_t k = 0; k < size; ++k) {
    state->nonce = nonces[k];
    uint8_t expected[32];
    hoohash_hash(*state, expected);
    ASSERT_EQ(vectors::hex(got[k].data(), 32), vectors::hex(expected, 32)) << "position " << k;
    over += expected[0] == 0xFF && expected[31] == 0xFF;
  }
  EXPECT_GE(over, 3u);
}

TEST_P(fast_path, every_group_size_and_position) {
  std::mt19937_64 rng(77);
  auto job = std::make_unique<hoohash_job>();
  auto state = std::make_unique<hoohash_state>();
  make_job(job.get(), state.get(), rng);
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 40; ++n) sizes.push_back(n);
  for (size_t n : {63, 64, 65, 127, 128, 129, 200, 255, 256, 259, 511, 512, 513, 1023, 1025})
    sizes.push_back(n);
  for (size_t n : sizes) {
    std::vector<uint64_t> nonces(n);
    for (auto& x : nonces) x = rng();
    nonces[n / 2] = nonces[0];  // duplicates in one group
    std::vector<std::array<uint8_t, 32>> got(n);
    hoohash_hash_batch(*job, nonces.data(), n, reinterpret_cast<uint8_t(*)[32]>(got.data()));
    for (size_t k = 0; k < n; ++k) {
      state->nonce = nonces[k];
      uint8_t expected[32];
      hoohash_hash(*state, expected);
      ASSERT_EQ(vectors::hex(got[k].data(), 32), vectors::hex(expected, 32))
          << "size " << n << " index " << k;
    }
  }
  hoohash_hash_batch(*job, nullptr, 0, nullptr);  // nothing to do, nothing touched
}

TEST_P(fast_path, matrix_hash_batch_takes_given_digests) {
  // PEPEW-style use: header digests from elsewhere, 32-bit nonces.
  std::mt19937_64 rng(99);
  auto job = std::make_unique<hoohash_job>();
  auto state = std::make_unique<hoohash_state>();
  make_job(job.get(), state.get(), rng);
  const size_t n = hoohash_batch_lanes + 37;
  std::vector<std::array<uint8_t, 32>> digests(n), got(n);
  std::vector<uint64_t> nonces(n);
  for (size_t k = 0; k < n; ++k) {
    for (auto& b : digests[k]) b = (uint8_t)rng();
    nonces[k] = (uint32_t)rng();
  }
  hoohash_matrix_hash_batch(*job, reinterpret_cast<uint8_t(*)[32]>(digests.data()), nonces.data(),
                            n, reinterpret_cast<uint8_t(*)[32]>(got.data()));
  for (size_t k = 0; k < n; ++k) {
    uint8_t expected[32];
    hoohash_matrix_hash(job->matrix, digests[k].data(), expected, nonces[k]);
    EXPECT_EQ(memcmp(got[k].data(), expected, 32), 0) << k;
  }
}

TEST_P(fast_path, small_and_medium_trig_arguments_among_large_ones) {
  // A header digest whose product seed P is 0 makes every angle N8, adjusted to N8 + f1: the
  // sin/cos band with arguments below 15 (SLEEF's small-argument range, evaluated alone) for low
  // nonce bytes up to 13, the medium range above. Such lanes sit among ordinary ones, whose
  // arguments are mostly above 1e14, in every position of full and partial groups.
  std::mt19937_64 rng(515);
  auto job = std::make_unique<hoohash_job>();
  auto state = std::make_unique<hoohash_state>();
  auto detail = std::make_unique<hoohash_detail>();
  make_job(job.get(), state.get(), rng);
  const size_t n = 2 * hoohash_batch_lanes + 21;
  std::vector<std::array<uint8_t, 32>> digests(n), got(n);
  std::vector<std::array<double, 64>> sums(n);
  std::vector<uint64_t> nonces(n);
  size_t small_p = 0;
  for (size_t k = 0; k < n; ++k) {
    for (auto& b : digests[k]) b = (uint8_t)rng();
    nonces[k] = rng();
    if (rng() % 3 == 0) {  // P = 0: the last group repeats the XOR of the other seven
      for (int b = 0; b < 4; ++b) {
        uint8_t x = 0;
        for (int g = 0; g < 7; ++g) x ^= digests[k][4 * g + b];
        digests[k][28 + b] = x;
      }
      nonces[k] = (nonces[k] & ~0xFFULL) | (small_p++ % 40);  // low bytes 0..39
    }
  }
  hoohash_matrix_hash_batch(*job, reinterpret_cast<uint8_t(*)[32]>(digests.data()), nonces.data(),
                            n, reinterpret_cast<uint8_t(*)[32]>(got.data()),
                            reinterpret_cast<double(*)[64]>(sums.data()));
  size_t mismatched = 0;
  for (size_t k = 0; k < n; ++k) {
    hoohash_matrix_hash_detail(job->matrix, digests[k].data(), nonces[k], detail.get());
    const bool same =
        memcmp(got[k].data(), detail->result, 32) == 0 &&
        (detail->over_limit || memcmp(sums[k].data(), detail->row_sums, sizeof sums[k]) == 0);
    if (!same && ++mismatched <= 5) ADD_FAILURE() << "lane " << k << " nonce " << nonces[k];
  }
  EXPECT_EQ(mismatched, 0u);
  EXPECT_GT(small_p, n / 4);
}

TEST_P(fast_path, row_sums_match_the_reference_bit_for_bit) {
  // A last-bit difference in a transform term seldom reaches the digest (the fold truncates the row
  // sums to integers) but always reaches the row sum: compare every row of every lane.
  std::mt19937_64 rng(31337);
  auto job = std::make_unique<hoohash_job>();
  auto state = std::make_unique<hoohash_state>();
  auto detail = std::make_unique<hoohash_detail>();
  const size_t n = 2 * hoohash_batch_lanes + 37;
  std::vector<std::array<uint8_t, 32>> digests(n), got(n);
  std::vector<std::array<double, 64>> sums(n);
  std::vector<uint64_t> nonces(n);
  size_t compared = 0, mismatched = 0;
  for (int jobs = 0; jobs < 2; ++jobs) {
    make_job(job.get(), state.get(), rng);
    const uint64_t first = rng();
    for (size_t k = 0; k < n; ++k) {
      nonces[k] = first + k;
      hoohash_header_digest(state->pre_pow_hash, state->timestamp, nonces[k], digests[k].data());
    }
    hoohash_matrix_hash_batch(*job, reinterpret_cast<uint8_t(*)[32]>(digests.data()), nonces.data(),
                              n, reinterpret_cast<uint8_t(*)[32]>(got.data()),
                              reinterpret_cast<double(*)[64]>(sums.data()));
    for (size_t k = 0; k < n; ++k) {
      hoohash_matrix_hash_detail(job->matrix, digests[k].data(), nonces[k], detail.get());
      EXPECT_EQ(memcmp(got[k].data(), detail->result, 32), 0) << "nonce " << nonces[k];
      if (detail->over_limit) continue;
      ++compared;
      if (memcmp(sums[k].data(), detail->row_sums, sizeof detail->row_sums) != 0 &&
          ++mismatched <= 5)
        ADD_FAILURE() << "row sums differ for nonce " << nonces[k] << " (lane " << k << ")";
    }
  }
  EXPECT_EQ(mismatched, 0u);
  EXPECT_GT(compared, n);
}

TEST_P(fast_path, forced_trig_libraries_carry_through) {
  std::mt19937_64 rng(1234);
  auto job = std::make_unique<hoohash_job>();
  auto state = std::make_unique<hoohash_state>();
  make_job(job.get(), state.get(), rng);
  compare_stats stats;
  for (hoohash_trig trig : {hoohash_trig::libc, hoohash_trig::sleef_plain}) {
    hoohash_force_trig(trig);
    compare_random(rng, *job, *state, hoohash_batch_lanes + 100, &stats);
  }
  EXPECT_EQ(stats.mismatches, 0u);
}

TEST_P(fast_path, scan_reports_exactly_the_nonces_below_target) {
  std::mt19937_64 rng(4321);
  auto job = std::make_unique<hoohash_job>();
  auto state = std::make_unique<hoohash_state>();
  make_job(job.get(), state.get(), rng);
  uint8_t target[32];
  memset(target, 0, 32);
  target[0] = 0x01;                         // 2^248: about one hash in 256 meets it
  const uint64_t start = UINT64_MAX - 700;  // the range wraps through zero
  constexpr size_t count = 1500;
  std::vector<uint64_t> expected;
  std::vector<std::string> expected_digests;
  for (size_t k = 0; k < count; ++k) {
    state->nonce = start + k;
    uint8_t d[32];
    hoohash_hash(*state, d);
    if (hoohash_hash_meets_target(d, target)) {
      expected.push_back(state->nonce);
      expected_digests.push_back(vectors::hex(d, 32));
    }
  }
  ASSERT_GE(expected.size(), 2u);
  std::vector<uint64_t> found(expected.size() + 3);
  std::vector<std::array<uint8_t, 32>> found_digests(found.size());
  const size_t n =
      hoohash_scan(*job, start, count, target, found.data(),
                   reinterpret_cast<uint8_t(*)[32]>(found_digests.data()), found.size());
  ASSERT_EQ(n, expected.size());
  for (size_t k = 0; k < n; ++k) {
    EXPECT_EQ(found[k], expected[k]);
    EXPECT_EQ(vectors::hex(found_digests[k].data(), 32), expected_digests[k]);
  }
  // A full result array stops the scan early; the first find is still the first.
  uint64_t one = 0;
  EXPECT_EQ(hoohash_scan(*job, start, count, target, &one, nullptr, 1), 1u);
  EXPECT_EQ(one, expected[0]);
}

INSTANTIATE_TEST_SUITE_P(paths, fast_path, testing::ValuesIn(supported_paths()), path_test_name);

// At least a million random (job, nonce) pairs per SIMD path, in shards that run in parallel.
class fast_path_Slow : public testing::TestWithParam<std::tuple<hoohash_path, int>> {
 protected:
  void TearDown() override { hoohash_force_path(hoohash_path::automatic); }
};

TEST_P(fast_path_Slow, million_random_pairs_match_the_reference) {
  const auto [path, shard] = GetParam();
  hoohash_force_path(path);
  ASSERT_EQ(hoohash_path_in_use(), path);
  std::mt19937_64 rng(0xC0FFEEu * (unsigned)(shard + 1) + (unsigned)path);
  auto job = std::make_unique<hoohash_job>();
  auto state = std::make_unique<hoohash_state>();
  compare_stats stats;
  constexpr size_t per_shard = 1000000 / 8 + 1;
  while (stats.hashes < per_shard) {
    make_job(job.get(), state.get(), rng);
    compare_random(rng, *job, *state, 2000, &stats);
  }
  EXPECT_EQ(stats.mismatches, 0u);
  EXPECT_GT(stats.over_limit, 0u) << "about one nonce in 200 exceeds the transform limit";
}

std::vector<std::tuple<hoohash_path, int>> slow_cases() {
  std::vector<std::tuple<hoohash_path, int>> out;
  for (hoohash_path p : supported_paths())
    if (p != hoohash_path::reference)
      for (int shard = 0; shard < 8; ++shard) out.emplace_back(p, shard);
  return out;
}

INSTANTIATE_TEST_SUITE_P(paths, fast_path_Slow, testing::ValuesIn(slow_cases()),
                         [](const testing::TestParamInfo<std::tuple<hoohash_path, int>>& info) {
                           return std::string(hoohash_path_name(std::get<0>(info.param))) +
                                  "_shard" + std::to_string(std::get<1>(info.param));
                         });

// The long verification: VEK_HOOHASH_LONG=N hashes N random (job, nonce) pairs per SIMD path (10
// million is the release check; about 4 minutes per path and million on one core) and compares
// each digest with the reference, the row sums too in one batch of eight. Skipped unless the
// variable is set, so the test command never runs it.
class fast_path_Long : public testing::TestWithParam<hoohash_path> {
 protected:
  void TearDown() override { hoohash_force_path(hoohash_path::automatic); }
};

TEST_P(fast_path_Long, random_pairs_from_the_environment_match_the_reference) {
  const char* wanted = std::getenv("VEK_HOOHASH_LONG");
  if (!wanted || !*wanted) GTEST_SKIP() << "set VEK_HOOHASH_LONG=<hashes per path> to run";
  const size_t total = std::strtoull(wanted, nullptr, 10);
  ASSERT_GT(total, 0u);
  hoohash_force_path(GetParam());
  ASSERT_EQ(hoohash_path_in_use(), GetParam());
  std::mt19937_64 rng(0x10C0FFEEu + (unsigned)GetParam());
  auto job = std::make_unique<hoohash_job>();
  auto state = std::make_unique<hoohash_state>();
  compare_stats stats;
  while (stats.hashes < total) {
    make_job(job.get(), state.get(), rng);
    compare_random(rng, *job, *state, std::min<size_t>(20000, total - stats.hashes), &stats, 8);
  }
  std::printf("[ long     ] %s: %zu hashes, %zu over the transform limit, %zu mismatches\n",
              hoohash_path_name(GetParam()), stats.hashes, stats.over_limit, stats.mismatches);
  EXPECT_EQ(stats.mismatches, 0u);
  EXPECT_GT(stats.over_limit, 0u);
}

INSTANTIATE_TEST_SUITE_P(paths, fast_path_Long,
                         testing::Values(hoohash_path::avx2, hoohash_path::avx512),
                         [](const testing::TestParamInfo<hoohash_path>& info) {
                           return std::string(hoohash_path_name(info.param));
                         });

// SLEEF's vector sin and sin/cos against its scalar FMA build on vectors whose arguments all lie in
// one of its three reduction ranges, the only way the fast paths call them: edge values and every
// binade up to 1.3e17, both signs.
void check_vector_trig(int samples, uint64_t seed) {
  hoohash_force_trig(hoohash_trig::automatic);
  if (hoohash_trig_in_use() != hoohash_trig::sleef_fma)
    GTEST_SKIP() << "the vector functions are used only with SLEEF's FMA build";
  if (hoohash_path_supported(hoohash_path::avx2)) {
    EXPECT_TRUE(hoohash_lanes_avx2_trig_check(samples, seed));
  }
  if (hoohash_path_supported(hoohash_path::avx512)) {
    EXPECT_TRUE(hoohash_lanes_avx512_trig_check(samples, seed));
  }
}

TEST(vector_trig, matches_the_scalar_build_on_one_sided_vectors) { check_vector_trig(200000, 11); }

TEST(vector_trig_Slow, matches_the_scalar_build_on_ten_million_arguments) {
  check_vector_trig(10000000, 12);
}

TEST(fast_path_dispatch, automatic_choice_is_the_widest_supported) {
  hoohash_force_path(hoohash_path::automatic);
  const hoohash_path expected = hoohash_path_supported(hoohash_path::avx512) ? hoohash_path::avx512
                                : hoohash_path_supported(hoohash_path::avx2)
                                    ? hoohash_path::avx2
                                    : hoohash_path::reference;
  EXPECT_EQ(hoohash_path_in_use(), expected);
  EXPECT_TRUE(hoohash_path_supported(hoohash_path::reference));
  EXPECT_EQ(hoohash_path_lanes(hoohash_path::reference), 1);
}

}  // namespace
