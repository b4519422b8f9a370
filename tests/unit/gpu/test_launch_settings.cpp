// Launch arithmetic and per-GPU overrides: batch sizing, nonce advance, the nonce-base generator,
// the VEK_ variables and the float-float matrix tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "gpu/constants.h"
#include "gpu/overrides.h"
#include "gpu/scan_math.h"

namespace {

TEST(GpuBatch, NextLaunchSizeAimsAt198Milliseconds) {
  struct row {
    uint64_t n;
    double seconds;
    uint64_t hashes;
    uint64_t next;
  };
  const row rows[] = {
      {1000000, 0.5, 1000000, 396000},              // the documented example
      {10000, 0.0005, 10000, 10000},                // too short to measure: unchanged
      {10000, 0.1, 0, 10000},                       // nothing hashed: unchanged
      {5000, 2.0, 5000, 1000},                      // floor
      {100000000, 0.01, 100000000, 120000000},      // ceiling
      {1000, 0.198, 1000, 1000},
  };
  for (const row& r : rows)
    EXPECT_EQ(gpu_next_nonces_per_launch(r.n, r.seconds, r.hashes), r.next) << r.n << " in " << r.seconds;
}

TEST(GpuBatch, NonceBaseAdvancesByWholeLaunches) {
  EXPECT_EQ(gpu_nonce_advance(10000, 408, 32), 13056u);  // one pass of 13056 threads
  EXPECT_EQ(gpu_nonce_advance(13057, 408, 32), 26112u);
  EXPECT_EQ(gpu_nonce_advance(26112, 408, 32), 26112u);
  EXPECT_EQ(gpu_nonce_advance(0, 4, 256), 1024u);
}

TEST(GpuBatch, XorshiftStepAndProcessGenerator) {
  uint64_t state = 1;
  // x ^= x >> 12; x ^= x << 25; x ^= x >> 27 from 1 gives 0x2000001 ^ (0x2000001 >> 27) = 0x2000001.
  EXPECT_EQ(gpu_xorshift64star(&state), 0x2000001ULL * 0x2545F4914F6CDD1DULL);
  EXPECT_EQ(state, 0x2000001ULL);
  const uint64_t a = gpu_nonce_random(), b = gpu_nonce_random();
  EXPECT_NE(a, b);
}

std::map<std::string, std::string> fake_env;
const char* lookup(const char* name) {
  auto it = fake_env.find(name);
  return it == fake_env.end() ? nullptr : it->second.c_str();
}

TEST(GpuOverrides, VariablesPerGpuFirstThenGlobal) {
  fake_env = {{"VEK_FORCE_TPB", "64"}, {"VEK_FORCE_TPB_GPU1", "128"}, {"VEK_DISABLE_AUTOTUNE", "Yes"}};
  const gpu_overrides g0 = gpu_read_overrides(0, lookup), g1 = gpu_read_overrides(1, lookup);
  EXPECT_EQ(g0.threads_per_block, 64);
  EXPECT_EQ(g1.threads_per_block, 128);
  EXPECT_TRUE(g0.manual);
  EXPECT_TRUE(g0.disable_autotune);
}

TEST(GpuOverrides, ValuesParseWholeOrNotAtAll) {
  struct row {
    std::map<std::string, std::string> env;
    int tpb, blocks;
    uint64_t hashes;
    bool manual, shared;
    int shared_bytes;
    bool log_force;
  };
  const row rows[] = {
      {{}, -1, -1, 0, false, false, 0, false},
      {{{"VEK_FORCE_TPB", "64x"}, {"VEK_FORCE_BLOCKS", "8 "}}, -1, -1, 0, false, false, 0, false},
      {{{"VEK_FORCE_BLOCKS", "99999999999"}}, -1, -1, 0, false, false, 0, false},
      {{{"VEK_FORCE_HASHES", "-5"}}, -1, -1, 0, false, false, 0, false},
      {{{"VEK_FORCE_HASHES", "500000"}}, -1, -1, 500000, true, false, 0, false},
      {{{"VEK_FORCE_SHARED", "on"}}, -1, -1, 0, true, true, 0, false},
      {{{"VEK_FORCE_SHARED_BYTES", "4096"}}, -1, -1, 0, false, true, 4096, false},
      {{{"VEK_FORCE_SMEM_PER_THREAD", "36"}, {"VEK_FORCE_TPB", "128"}}, 128, -1, 0, true, true, 4608, false},
      {{{"VEK_LOG_FORCE", "TRUE"}, {"VEK_FORCE_BLOCKS", "408"}}, -1, 408, 0, true, false, 0, true},
  };
  for (const row& r : rows) {
    fake_env = r.env;
    const gpu_overrides o = gpu_read_overrides(0, lookup);
    const std::string where = r.env.empty() ? "(empty)" : r.env.begin()->first + "=" + r.env.begin()->second;
    EXPECT_EQ(o.threads_per_block, r.tpb) << where;
    EXPECT_EQ(o.blocks, r.blocks) << where;
    EXPECT_EQ(o.hashes, r.hashes) << where;
    EXPECT_EQ(o.force_hashes, r.hashes != 0) << where;
    EXPECT_EQ(o.manual, r.manual) << where;
    EXPECT_EQ(o.shared, r.shared) << where;
    EXPECT_EQ(o.shared_bytes, r.shared_bytes) << where;
    EXPECT_EQ(o.log_force, r.log_force) << where;
  }
  gpu_overrides o;
  gpu_apply_override_defaults(o, 32, 408);
  EXPECT_EQ(o.threads_per_block, 32);
  EXPECT_EQ(o.blocks, 408);
}

TEST(GpuConstants, FloatSplitCarriesTheDouble) {
  auto matrix = std::make_unique<hoohash_matrix>();
  for (int i = 0; i < 4096; i++) matrix->m[i] = (i * 2654435761u % 4294967295u) / 4294967295.0 * 1000000.0;
  matrix->m[0] = 1000000.0;
  static float hi[4096], lo[4096];
  gpu_split_matrix(*matrix, hi, lo);
  EXPECT_EQ(hi[0], 1000000.0f);
  EXPECT_EQ(lo[0], 0.0f);
  for (int i = 1; i < 4096; i++) {
    ASSERT_EQ(hi[i], static_cast<float>(matrix->m[i])) << i;
    const double half_ulp = std::ldexp(1.0, std::ilogb(hi[i]) - 24);
    ASSERT_LE(std::fabs(static_cast<double>(lo[i])), half_ulp) << i;
    // hi + lo is far closer to the double than hi alone.
    ASSERT_LE(std::fabs(static_cast<double>(hi[i]) + lo[i] - matrix->m[i]), half_ulp * 1e-6) << i;
  }
  float wh[16], wl[16];
  gpu_nibble_weight_tables(wh, wl);
  EXPECT_EQ(wh[0], 0.0f);
  EXPECT_EQ(wl[0], 0.0f);
  EXPECT_EQ(wh[10], 0.001f);
  EXPECT_NEAR(wl[10], -4.75e-11, 0.01e-11);
  for (int k = 0; k < 16; k++) EXPECT_NEAR(static_cast<double>(wh[k]) + wl[k], k * 1e-4, k * 1e-4 * 1e-14) << k;
}

}  // namespace
