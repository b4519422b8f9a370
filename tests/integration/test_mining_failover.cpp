// Failover end to end: dead primary, silent pool, starvation, the probe back to the primary,
// client.reconnect and the retry budget. Short time constants come from the test environment.
#include "test_mining_support.h"

namespace {

using namespace mining_test;

// Each test starts test_pool instances, or leaves a free port unserved as a dead pool, then
// launches the miner with a primary (-o) and backups (-O). It waits on pool-side counters such as
// accepted() and submits(), then checks the miner's log with miner_count, whose patterns are
// regexes: URLs pass through literal() and brackets, dots and parentheses are escaped. The
// fast_failover variables are handed to the miner as its environment, and two tests start the
// miner without them.
const std::vector<std::string> fast_failover = {"VEK_FLIP_COOLDOWN=0", "VEK_PROBE_INTERVAL=2"};

// Nothing listens on the port, so connecting fails; each call gives a new URL, so a URL that a log
// pattern must match has to be kept in a variable.
std::string dead_url() { return "stratum+tcp://127.0.0.1:" + std::to_string(vek_test::free_loopback_port()); }

TEST(MiningFailover, DeadPrimaryMovesThroughTheBackupsInTurn) {
  test_pool live;
  ASSERT_TRUE(live.start({"--difficulty", "0.0000001", "--job-interval-ms", "400"}));
  const std::string dead_backup = dead_url();
  child_process miner;
  // The order of the -O flags sets the numbering: dead_backup is backup 1/2 and the live pool is
  // 2/2, each expected in exactly one flip line.
  ASSERT_TRUE(start_miner(miner, {"-o", dead_url(), "-O", dead_backup, "-O", live.url(), "--retry-pause", "1",
                                  "--devfee_mode", "switch"},
                          fast_failover));
  ASSERT_TRUE(wait_until([&] { return live.accepted() >= 1; }, 20s)) << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "Flipped stratum URL to " + literal(dead_backup) + " \\(not connected\\) \\[backup 1/2\\]"), 1);
  EXPECT_EQ(miner_count(miner, "Flipped stratum URL to " + literal(live.url()) + " \\(not connected\\) \\[backup 2/2\\]"), 1);
  // Both unreachable URLs fail before the live pool is reached, so at least two one-second pauses
  // are logged.
  EXPECT_GE(miner_count(miner, "\\.\\.\\.retry after 1 seconds"), 2);
}

TEST(MiningFailover, SilentPoolTimesOutAndFlips) {
  test_pool silent, backup;
  // Difficulty 1000 keeps shares from reaching this pool; once it goes silent, --timeout 2 must
  // produce a timeout and an interruption before the flip, whose reason is logged as
  // "interrupted".
  ASSERT_TRUE(silent.start({"--difficulty", "1000", "--job-interval-ms", "300", "--silent-after-jobs", "2"}));
  ASSERT_TRUE(backup.start({"--difficulty", "0.0000001", "--job-interval-ms", "400"}));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, {"-o", silent.url(), "-O", backup.url(), "--timeout", "2", "--retry-pause", "1",
                                  "--devfee_mode", "switch"},
                          fast_failover));
  ASSERT_TRUE(wait_until([&] { return backup.accepted() >= 1; }, 20s)) << miner.plain_output();
  EXPECT_GE(miner_count(miner, "User Stratum connection timeout"), 1);
  EXPECT_GE(miner_count(miner, "User Stratum connection interrupted"), 1);
  EXPECT_EQ(miner_count(miner, "Flipped stratum URL to " + literal(backup.url()) + " \\(interrupted\\) \\[backup 1/1\\]"), 1);
}

TEST(MiningFailover, JobStarvationFlips) {
  test_pool starving, backup;
  // One job, then only pings: the connection is alive but brings no work.
  ASSERT_TRUE(starving.start({"--difficulty", "1000", "--job-interval-ms", "600000", "--ping-interval-ms", "200"}));
  ASSERT_TRUE(backup.start({"--difficulty", "0.0000001", "--job-interval-ms", "400"}));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, {"-o", starving.url(), "-O", backup.url(), "--starvation-seconds", "5",
                                  "--devfee_mode", "switch"},
                          fast_failover));
  ASSERT_TRUE(wait_until([&] { return backup.accepted() >= 1; }, 20s)) << miner.plain_output();
  // The 600000 ms job interval means no second job comes within the test, so the 5-second
  // starvation limit fires exactly once while pings keep the connection open.
  EXPECT_EQ(miner_count(miner, "Job starvation for 5 seconds; flipping stratum URL"), 1);
  EXPECT_EQ(miner_count(miner, "Flipped stratum URL to " + literal(backup.url()) + " \\(job-starvation\\)"), 1);
  EXPECT_GE(miner_count(miner, "User Stratum Connection changed to " + literal(backup.url())), 1);
}

TEST(MiningFailover, ProbeTakesThePrimaryBack) {
  test_pool backup;
  ASSERT_TRUE(backup.start({"--difficulty", "0.0000001", "--job-interval-ms", "400"}));
  // Nothing listens on this port yet, so the miner settles on the backup first; the primary is
  // started on this same port afterwards, and the probe must find it there.
  const int primary_port = vek_test::free_loopback_port();
  const std::string primary_url = "stratum+tcp://127.0.0.1:" + std::to_string(primary_port);
  child_process miner;
  ASSERT_TRUE(start_miner(miner, {"-o", primary_url, "-O", backup.url(), "--retry-pause", "1", "--devfee_mode", "switch"},
                          fast_failover));
  ASSERT_TRUE(wait_until([&] { return backup.accepted() >= 1; }, 20s)) << miner.plain_output();
  test_pool primary;
  ASSERT_TRUE(primary.start({"--difficulty", "0.0000001", "--job-interval-ms", "400"}, primary_port));
  ASSERT_TRUE(wait_until([&] { return primary.accepted() >= 1; }, 20s)) << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "Primary stratum is reachable again\\. Switching back\\."), 1);
  EXPECT_GE(miner_count(miner, "User Stratum Connection changed to " + literal(primary_url)), 1);
}

TEST(MiningFailover, ClientReconnectMovesTheConnection) {
  test_pool second;
  ASSERT_TRUE(second.start({"--difficulty", "0.0000001", "--job-interval-ms", "400"}));
  test_pool first;
  // Difficulty 1000 on the first pool is why no submit is expected to reach it before the redirect
  // to the second pool's port.
  ASSERT_TRUE(first.start({"--difficulty", "1000", "--job-interval-ms", "300", "--reconnect-after-jobs", "2",
                           "--reconnect-to", "127.0.0.1:" + std::to_string(second.port())}));
  child_process miner;
  // The redirect ends a session without a share verdict: the retry pause (1 s here) comes first.
  ASSERT_TRUE(start_miner(miner, {"-o", first.url(), "--retry-pause", "1", "--devfee_mode", "switch"}));
  ASSERT_TRUE(wait_until([&] { return second.accepted() >= 1; }, 20s)) << miner.plain_output();
  EXPECT_GE(miner_count(miner, "Server requested reconnection to " + literal(second.url())), 1);
  // Every submit must land on the second pool, after the redirect.
  EXPECT_EQ(first.submits(), 0);
}

TEST(MiningFailover, RetryBudgetEndsTheProgram) {
  child_process miner;
  // With no backups and --retries 2, the miner pauses exactly twice and then exits.
  ASSERT_TRUE(start_miner(miner, {"-o", dead_url(), "--retries", "2", "--retry-pause", "1"}));
  ASSERT_TRUE(miner.wait_exit(15s)) << miner.plain_output();
  EXPECT_EQ(miner.exit_code(), 1);  // giving up is a failure
  EXPECT_EQ(miner_count(miner, "\\.\\.\\.retry after 1 seconds"), 2);
  EXPECT_EQ(miner_count(miner, "\\.\\.\\.terminating workio thread"), 1);
  // Exit goes through the workio thread stopping, each message logged once.
  EXPECT_EQ(miner_count(miner, "workio thread dead, exiting\\."), 1);
}

}  // namespace
