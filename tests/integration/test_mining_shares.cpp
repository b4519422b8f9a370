// End to end on loopback: HTN and PEPEPOW shares reach the test pool exactly as pools expect them,
// pool rejects are reported with their reason, duplicates are refused, the benchmark hashes.
#include "test_mining_support.h"

namespace {

using namespace mining_test;

TEST(MiningShares, HtnSharesSubmittedWithTheExactLineAndAccepted) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "400"}));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, {"-o", pool.url(), "--devfee_mode", "switch"}));
  ASSERT_TRUE(wait_until([&] { return miner_count(miner, "ACCEPTED") >= 3; }, 15s)) << miner.plain_output();
  miner.send_signal(SIGINT);
  ASSERT_TRUE(miner.wait_exit(5s));
  const int submit_lines = pool.count(
      "\"dir\":\"in\",\"line\":\"\\{\\\\\"id\\\\\":4,\\\\\"method\\\\\":\\\\\"mining\\.submit\\\\\",\\\\\"params\\\\\":"
      "\\[\\\\\"hoosattest:qtestwallet\\.rig\\\\\",\\\\\"[0-9]+\\\\\",\\\\\"[0-9a-f]{16}\\\\\",\\\\\"[0-9a-f]{64}"
      "\\\\\"\\]\\}\"");
  EXPECT_GE(submit_lines, 3);
  EXPECT_EQ(submit_lines, pool.submits());  // every submit had that form
  // Every share the miner counts was accepted by the pool (a verdict still in flight at SIGINT is
  // the pool's alone: several shares per job are sent now, so one often is).
  EXPECT_LE(miner_count(miner, "ACCEPTED"), pool.accepted());
  EXPECT_GE(miner_count(miner, "ACCEPTED"), 3);
  EXPECT_EQ(miner_count(miner, "REJECTED"), 0);
  // Every solution of a job is work the pool pays for: only a repeated (job, nonce) would be refused.
  EXPECT_EQ(miner_count(miner, "Not submitting duplicate share"), 0);
  EXPECT_EQ(pool.count("\"verdict\":\"duplicate\""), 0);
}

TEST(MiningShares, NonceModeSharesAccepted) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "400"}));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, {"-o", pool.url()}));
  ASSERT_TRUE(wait_until([&] { return pool.accepted() >= 2; }, 15s)) << miner.plain_output();
  EXPECT_TRUE(miner.running());
}

TEST(MiningShares, PoolRejectShowsItsReason) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "400", "--reject-all",
                          "23:Invalid difficulty"}));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, {"-o", pool.url(), "--devfee_mode", "switch"}));
  ASSERT_TRUE(wait_until([&] { return miner_count(miner, "reject reason: Invalid difficulty") >= 2; }, 15s))
      << miner.plain_output();
  EXPECT_GE(miner_count(miner, "REJECTED"), 2);
  EXPECT_EQ(miner_count(miner, "ACCEPTED"), 0);
}

TEST(MiningShares, PepepowSharesPassThePoolsOwnValidation) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--dialect", "pepepow", "--difficulty", "0.05", "--job-interval-ms", "1000"}));
  child_process miner;
  // A PEPEPOW wallet name: PEPEPOW has no testnet prefix, and its miners never wait for a fee connection.
  ASSERT_TRUE(miner.start(vek_test::binary_path("vek_cpu"),
                          {"-o", pool.url(), "--pepepow", "-u", "PTestWallet.rig", "-p", "x", "-t", "1", "--api-bind", "0"},
                          vek_test::spawn_options{}));
  ASSERT_TRUE(wait_until([&] { return pool.accepted() >= 2; }, 20s)) << miner.plain_output();
  EXPECT_EQ(pool.count("\"event\":\"share\".*\"verdict\":\"(low|bad|stale|invalid)"), 0);
  EXPECT_TRUE(wait_until([&] { return miner_count(miner, "ACCEPTED.*PepePOW HoohashV110") >= 2; }, 5s))
      << miner.plain_output();
}

TEST(MiningShares, BenchmarkPrintsARealRate) {
  for (const char* user : {"hoosat:any", "xel:any"}) {
    SCOPED_TRACE(user);
    child_process miner;
    ASSERT_TRUE(
        miner.start(vek_test::binary_path("vek_cpu"),
                    {"--benchmark", "-u", user, "-t", "1", "--time-limit", "2", "--api-bind", "0"},
                    vek_test::spawn_options{}));
    ASSERT_TRUE(miner.wait_exit(15s));
    EXPECT_EQ(miner.exit_code(), 0);
    auto line = miner.wait_for_line("Benchmark: [0-9.]+ [kMG]?H/s", 1s);
    ASSERT_TRUE(line) << miner.plain_output();
    EXPECT_EQ(line->find("Benchmark: 0.00"), std::string::npos) << *line;
    EXPECT_EQ(miner_count(miner, "found solution"), 0);
  }
}

}  // namespace
