// XELIS pool mining with the real hash: the test pool rebuilds every submitted miner work, hashes
// it and accepts only shares that meet its difficulty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_harness.h"
#include "test_mining_support.h"
#include "test_pool.h"

namespace {

using namespace std::chrono_literals;
using mining_test::miner_count;
using mining_test::wait_until;
using vek_test::child_process;
using vek_test::test_pool;

const char* const share_event = "\"event\":\"share\"";

TEST(XelisMining, SharesFoundByTheMinerPassThePoolsHashCheck) {
  test_pool pool;
  // One hash in four meets difficulty 4: shares come within a second even under a sanitizer.
  ASSERT_TRUE(pool.start({"--dialect", "xelis", "--difficulty", "4", "--job-interval-ms", "1500"}));
  child_process miner;
  ASSERT_TRUE(miner.start(
      vek_test::binary_path("vek_cpu"),
      {"-o", pool.url(), "-u", "xel:usertest.rig", "-p", "x", "-t", "2", "--api-bind", "0"},
      vek_test::env_options({"VEK_FEE_ADDRESS_XELIS=", "VEK_FEE_LIST_URL=", "VEK_DNS_FALLBACK="})));
  const std::vector<std::string> accepted = {share_event, "\"verdict\":\"accepted\"",
                                             "\"answer\":true"};
  ASSERT_TRUE(wait_until([&] { return pool.record_with(accepted).size() >= 4; }, 30s))
      << miner.plain_output();
  EXPECT_TRUE(wait_until([&] { return miner_count(miner, "ACCEPTED") >= 4; }, 5s))
      << miner.plain_output();
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(10s));
  // Every share the pool hashed met its difficulty: no low-difficulty, duplicate or malformed one.
  EXPECT_EQ(pool.record_with({share_event}).size(), pool.record_with(accepted).size())
      << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "REJECTED"), 0);
  // The submit names the worker and carries the nonce as 16 hex digits.
  EXPECT_GE(pool.count("\"dir\":\"in\".*mining\\.submit.*rig.*[0-9a-f]{16}"), 1);
}

// A pool's reject reaches the share line and its reason is shown.
TEST(XelisMining, PoolRejectIsCountedWithItsReason) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--dialect", "xelis", "--difficulty", "4", "--job-interval-ms", "1500",
                          "--reject-all", "23:Low difficulty share"}));
  child_process miner;
  ASSERT_TRUE(miner.start(
      vek_test::binary_path("vek_cpu"),
      {"-o", pool.url(), "-u", "xel:usertest.rig", "-p", "x", "-t", "1", "--api-bind", "0"},
      vek_test::env_options({"VEK_FEE_ADDRESS_XELIS=", "VEK_FEE_LIST_URL=", "VEK_DNS_FALLBACK="})));
  EXPECT_TRUE(wait_until([&] { return miner_count(miner, "REJECTED") >= 1; }, 30s))
      << miner.plain_output();
  EXPECT_TRUE(wait_until(
      [&] { return miner_count(miner, "reject reason: Low difficulty share") >= 1; }, 5s))
      << miner.plain_output();
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(10s));
  EXPECT_EQ(miner_count(miner, "ACCEPTED"), 0);
}

}  // namespace
