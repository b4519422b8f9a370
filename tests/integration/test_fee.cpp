// The developer fee end to end: the real miner against two local test pools (user and fee) and a
// local HTTPS candidate list, configured through the fee environment overrides.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "https_list_server.h"
#include "process_harness.h"
#include "test_pool.h"

namespace {

using vek_test::child_process;
using vek_test::milliseconds;
using vek_test::test_pool;

constexpr const char* fee_address = "hoosat:qdevfeetest";
constexpr const char* user_name = "hoosat:qusertest.rig7";

std::vector<std::string> htn_pool_args(const char* difficulty = "0.0000001") {
  return {"--difficulty", difficulty, "--no-duplicate-check", "--job-interval-ms", "300"};
}

// Environment that points the fee at the given URL and keeps every other fee host empty, so no test
// can reach past loopback.
std::vector<std::string> fee_env(const std::string& fee_url, const std::string& list_url = "",
                                 const std::string& ca_file = "") {
  return {"VEK_FEE_ADDRESS_HOOSAT=" + std::string(fee_address), "VEK_FEE_URL_HOOSAT=" + fee_url,
          "VEK_FEE_LIST_URL=" + list_url, "VEK_FEE_CA_FILE=" + ca_file, "VEK_DNS_FALLBACK="};
}

std::string escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::string dead_url() {
  return "stratum+tcp://127.0.0.1:" + std::to_string(vek_test::free_loopback_port());
}

bool start_miner(child_process& miner, const std::string& pool_url, std::vector<std::string> extra,
                 const std::vector<std::string>& env, const char* user = user_name) {
  std::vector<std::string> args = {"-o", pool_url, "-u", user, "-p", "x", "-t", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  return miner.start(vek_test::binary_path("vek_cpu"), args, vek_test::env_options(env));
}

size_t count_lines(const child_process& p, const std::string& pattern) {
  const std::regex expression(pattern);
  size_t n = 0;
  for (const std::string& line : p.lines())
    if (std::regex_search(vek_test::strip_ansi(line), expression)) n++;
  return n;
}

size_t accepted_shares(const test_pool& pool) {
  return pool.record_with({"\"event\":\"share\"", "\"verdict\":\"accepted\""}).size();
}

// Waits until the pool has accepted more than `than` shares.
bool wait_for_more_accepted(const test_pool& pool, size_t than, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepted_shares(pool) > than) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

size_t all_share_verdicts(const test_pool& pool) {
  return pool.record_with({"\"event\":\"share\""}).size();
}

TEST(FeeIntegration, NotConfiguredMinesForTheUserAtOnce) {
  test_pool user;
  ASSERT_TRUE(user.start(htn_pool_args("0.000001")));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, user.url(), {"--devfee_mode", "switch"},
                          {"VEK_FEE_ADDRESS_HOOSAT=", "VEK_FEE_LIST_URL=", "VEK_DNS_FALLBACK="}));
  EXPECT_TRUE(miner.wait_for_line("No developer fee is configured for Hoosat in this build",
                                  milliseconds(10000)));
  EXPECT_TRUE(miner.wait_for_line("ACCEPTED #1 ", milliseconds(15000)));
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(milliseconds(10000)));
  EXPECT_FALSE(miner.has_line("\\[DevFee\\]"));
  EXPECT_FALSE(miner.has_line("DevFee Mode"));
  EXPECT_FALSE(miner.has_line("Switching to DEVFEE"));
}

TEST(FeeIntegration, FeePoolDownAtStartEndsWithStatus20) {
  test_pool user;
  ASSERT_TRUE(user.start(htn_pool_args()));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, user.url(), {"--devfee_mode", "switch"}, fee_env(dead_url())));
  ASSERT_TRUE(miner.wait_exit(milliseconds(30000)));
  EXPECT_EQ(miner.exit_code(), 20);
  for (int attempt = 1; attempt <= 5; attempt++) {
    const std::string n = std::to_string(attempt);
    EXPECT_EQ(count_lines(
                  miner, "Trying to connect to DevFee stratum \\.\\.\\. \\(attempt " + n + "/5\\)"),
              1u);
    EXPECT_EQ(
        count_lines(miner, "FATAL: Could not connect to DevFee stratum at startup \\(attempt " + n +
                               "/5\\)"),
        1u);
  }
  EXPECT_EQ(count_lines(miner, "DevFee stratum connection required! Exiting miner\\."), 1u);
  // Miners wait for the fee connection: nothing was mined for the user meanwhile.
  EXPECT_TRUE(user.record_with({"mining.submit"}).empty());
}

TEST(FeeIntegration, TestnetNeverOpensAWindow) {
  test_pool user, fee;
  ASSERT_TRUE(user.start(htn_pool_args()));
  ASSERT_TRUE(fee.start(htn_pool_args()));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, user.url(), {"--devfee_mode", "switch", "--allow-double-solve"},
                          fee_env(fee.url()), "hoosattest:qusertest.rig7"));
  EXPECT_TRUE(miner.wait_for_line("Testnet, DevFee Goes to Sleep", milliseconds(10000)));
  // Past the 50th share, where a window would open (seconds in a release build, longer under the
  // sanitizers on a busy machine).
  EXPECT_TRUE(wait_for_more_accepted(user, 60, milliseconds(60000)));
  miner.send_signal(SIGINT);
  ASSERT_TRUE(miner.wait_exit(milliseconds(20000)));
  EXPECT_FALSE(miner.has_line("Switching to DEVFEE"));
  EXPECT_TRUE(fee.record_with({"\"event\":\"connect\""}).empty());
}

TEST(FeeIntegration, SelectsTheFeePoolFromTheHttpsList) {
  test_pool user, fee;
  ASSERT_TRUE(user.start(htn_pool_args()));
  ASSERT_TRUE(fee.start(htn_pool_args()));
  vek_test::https_list_server list;
  const std::string dead = dead_url();
  ASSERT_TRUE(list.start({{"strata.txt", "# fee pools\n\n  " + dead +
                                             "\n\tstratum+tcp://127.0.0.1\n" + fee.url() + "\n"}}));
  // The default fee pool is dead: only the list can lead to the fee pool.
  std::vector<std::string> env = fee_env(dead_url(), list.base_url(), list.ca_file());
  child_process miner;
  ASSERT_TRUE(start_miner(miner, user.url(), {"--devfee_mode", "switch"}, env));
  auto chosen = miner.wait_for_line("Selected best DevFee Stratum: ", milliseconds(20000));
  ASSERT_TRUE(chosen.has_value()) << miner.plain_output();
  EXPECT_NE(chosen->find(fee.url() + " (latency "), std::string::npos) << *chosen;
  EXPECT_TRUE(miner.wait_for_line("DevFee Stratum all good!", milliseconds(10000)));
  EXPECT_TRUE(miner.wait_for_line("ACCEPTED #1 ", milliseconds(15000)));
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(milliseconds(10000)));
  // The fee pool saw the selection's subscribe test and then the real connection.
  EXPECT_GE(fee.record_with({"\"event\":\"connect\""}).size(), 2u);
  EXPECT_FALSE(fee.record_with({"mining.authorize", fee_address}).empty());
}

TEST(FeeIntegration, FeePoolLostLaterReconnectsWhileUserMiningGoesOn) {
  test_pool user, fee;
  ASSERT_TRUE(user.start(htn_pool_args("0.000001")));
  std::vector<std::string> fee_args = htn_pool_args("0.000001");
  fee_args.insert(fee_args.end(), {"--drop-after-ms", "1500"});
  ASSERT_TRUE(fee.start(fee_args));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, user.url(), {"--devfee_mode", "switch", "--retry-pause", "1"},
                          fee_env(fee.url())));
  EXPECT_TRUE(miner.wait_for_line("DevFee Stratum all good!", milliseconds(10000)));
  EXPECT_TRUE(miner.wait_for_line("DevFee Stratum connection interrupted", milliseconds(10000)));
  EXPECT_TRUE(miner.wait_for_line("\\[DevFee\\] Successfully established", milliseconds(10000)));
  const size_t before = accepted_shares(user);
  EXPECT_TRUE(wait_for_more_accepted(user, before, milliseconds(10000)));
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(milliseconds(10000)));
  EXPECT_GE(fee.record_with({"\"event\":\"connect\""}).size(), 2u);
}

// With --same-stratum the fee goes to the user's pool (no list is fetched) and follows the user
// connection when it moves to the backup pool.
TEST(FeeIntegration, SameStratumFollowsTheUserPool) {
  test_pool primary, backup;
  std::vector<std::string> primary_args = htn_pool_args("0.000001");
  primary_args.insert(primary_args.end(),
                      {"--drop-after-ms", "2500", "--stop-listening-after-connections", "2"});
  ASSERT_TRUE(primary.start(primary_args));
  ASSERT_TRUE(backup.start(htn_pool_args("0.000001")));
  // A list server that does not exist: fetching it would show as a warning.
  std::vector<std::string> env =
      fee_env(dead_url(), "https://127.0.0.1:" + std::to_string(vek_test::free_loopback_port()));
  env.push_back("VEK_FLIP_COOLDOWN=1");
  child_process miner;
  ASSERT_TRUE(start_miner(
      miner, primary.url(),
      {"-O", backup.url(), "--devfee_mode", "switch", "--same-stratum", "--retry-pause", "1"},
      env));
  EXPECT_TRUE(miner.wait_for_line("Mining DevFee to user stratum", milliseconds(10000)));
  EXPECT_TRUE(miner.wait_for_line("DevFee Stratum all good!", milliseconds(10000)));
  // Whichever notices first (the fee connection's own drop or the user's flip), the fee connection
  // ends up on the backup pool.
  EXPECT_TRUE(miner.wait_for_line("\\[DevFee\\] Successfully established.*" + escaped(backup.url()),
                                  milliseconds(15000)))
      << miner.plain_output();
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(milliseconds(10000)));
  EXPECT_FALSE(miner.has_line("Finding Best DevFee Stratum"));
  EXPECT_FALSE(miner.has_line("DevFee candidate list"));
  EXPECT_FALSE(
      primary.record_with({"mining.authorize", std::string(fee_address) + ".rig7_DF"}).empty());
  EXPECT_FALSE(
      backup.record_with({"mining.authorize", std::string(fee_address) + ".rig7_DF"}).empty());
}

TEST(FeeIntegration, XelisFeeConnectionAndKeepAlive) {
  test_pool user, fee;
  const std::vector<std::string> xelis = {"--dialect", "xelis", "--job-interval-ms", "500"};
  ASSERT_TRUE(user.start(xelis));
  ASSERT_TRUE(fee.start(xelis));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, user.url(), {},
                          {"VEK_FEE_ADDRESS_XELIS=xel:devfeetest", "VEK_FEE_URL_XELIS=" + fee.url(),
                           "VEK_FEE_XELIS_KEEPALIVE=1", "VEK_FEE_LIST_URL=", "VEK_DNS_FALLBACK="},
                          "xel:usertest.rig2"));
  EXPECT_TRUE(
      miner.wait_for_line("Starting DevFee Stratum on " + escaped(fee.url()), milliseconds(10000)));
  EXPECT_TRUE(miner.wait_for_line("DevFee Stratum all good!", milliseconds(10000)));
  std::this_thread::sleep_for(milliseconds(2500));
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(milliseconds(10000)));
  EXPECT_FALSE(fee.record_with({"mining.authorize", "xel:devfeetest"}).empty());
  EXPECT_TRUE(user.record_with({"mining.authorize", "xel:devfeetest"}).empty());
  EXPECT_GE(fee.record_with({"\\\"method\\\":\\\"mining.pong\\\",\\\"params\\\":[]"}).size(), 1u);
}

TEST(FeeIntegration, XelisFeeHostThatDoesNotResolveEndsWithStatus27) {
  test_pool user;
  ASSERT_TRUE(user.start({"--dialect", "xelis"}));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, user.url(), {},
                          {"VEK_FEE_ADDRESS_XELIS=xel:devfeetest",
                           "VEK_FEE_URL_XELIS=stratum+tcps://", "VEK_DNS_FALLBACK="},
                          "xel:usertest.rig2"));
  ASSERT_TRUE(miner.wait_exit(milliseconds(20000)));
  EXPECT_EQ(miner.exit_code(), 27);
  EXPECT_TRUE(miner.has_line("Internal DNS lookup failed for devfee pool host: "));
}

// A user pool and a fee pool that rejects every share, so a fee window can only end by its limit.
bool start_user_and_rejecting_fee_pool(test_pool& user, test_pool& fee) {
  std::vector<std::string> fee_args = htn_pool_args();
  fee_args.insert(fee_args.end(), {"--reject-all", "23:Invalid difficulty"});
  return user.start(htn_pool_args()) && fee.start(fee_args);
}

// A window that cannot collect a fee share (the fee pool rejects everything) is ended by the time
// limit's credited shares, and user mining resumes.
TEST(FeeIntegration, TimeLimitEndsAWindowThatEarnsNothing) {
  test_pool user, fee;
  ASSERT_TRUE(start_user_and_rejecting_fee_pool(user, fee));
  std::vector<std::string> env = fee_env(fee.url());
  // Long enough for a share to reach the fee pool even under a sanitizer on a busy machine.
  env.push_back("VEK_FEE_WINDOW_LIMIT=3");
  child_process miner;
  ASSERT_TRUE(
      start_miner(miner, user.url(), {"--devfee_mode", "switch", "--allow-double-solve"}, env));
  ASSERT_TRUE(miner.wait_for_line("Switching to DEVFEE mining", milliseconds(20000)));
  ASSERT_TRUE(miner.wait_for_line("DEVFEE time limit reached, switching back to user mining\\.",
                                  milliseconds(10000)));
  ASSERT_TRUE(miner.wait_for_line("DEVFEE mining ends", milliseconds(10000)));
  const size_t before = accepted_shares(user);
  EXPECT_TRUE(wait_for_more_accepted(user, before, milliseconds(10000)));
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(milliseconds(10000)));
  EXPECT_EQ(accepted_shares(fee), 0u);
  EXPECT_GT(all_share_verdicts(fee), 0u);
}

// The fee pool goes away while a window is open: the window still ends by its time limit while the
// fee connection keeps retrying, and user mining comes back.
TEST(FeeIntegration, WindowEndsWhileTheFeePoolIsAway) {
  test_pool user, fee;
  ASSERT_TRUE(start_user_and_rejecting_fee_pool(user, fee));
  std::vector<std::string> env = fee_env(fee.url());
  env.push_back("VEK_FEE_WINDOW_LIMIT=3");
  child_process miner;
  ASSERT_TRUE(start_miner(miner, user.url(),
                          {"--devfee_mode", "switch", "--allow-double-solve", "--retry-pause", "1"},
                          env));
  ASSERT_TRUE(miner.wait_for_line("Switching to DEVFEE mining", milliseconds(20000)));
  fee.stop();
  ASSERT_TRUE(miner.wait_for_line("\\.\\.\\.retry after 1 seconds", milliseconds(10000)));
  ASSERT_TRUE(miner.wait_for_line("DEVFEE time limit reached", milliseconds(10000)));
  ASSERT_TRUE(miner.wait_for_line("DEVFEE mining ends", milliseconds(10000)));
  const size_t before = accepted_shares(user);
  EXPECT_TRUE(wait_for_more_accepted(user, before, milliseconds(10000))) << miner.plain_output();
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(milliseconds(10000)));
}

// The first window opens at the 50th accepted user share; fee shares go to the fee pool under the
// fee identity; over a few thousand shares the fee stays within the shares in flight of 1.5 %.
TEST(FeeIntegrationSlow, SwitchModeWindowsKeepTheFeeOnTarget) {
  test_pool user, fee;
  ASSERT_TRUE(user.start(htn_pool_args()));
  ASSERT_TRUE(fee.start(htn_pool_args()));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, user.url(), {"--devfee_mode", "switch", "--allow-double-solve"},
                          fee_env(fee.url())));
  // Twelve seconds give thousands of shares in a release build; under the sanitizers on a busy
  // machine the run goes on until there are enough to judge the ratio.
  std::this_thread::sleep_for(milliseconds(12000));
  EXPECT_TRUE(wait_for_more_accepted(user, 150, milliseconds(48000)));
  miner.send_signal(SIGINT);
  ASSERT_TRUE(miner.wait_exit(milliseconds(20000)));
  miner.rewind_lines();
  ASSERT_TRUE(miner.wait_for_line("ACCEPTED #50 ", milliseconds(1)));
  auto next = miner.wait_for_line(".", milliseconds(1));
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->find("Switching to DEVFEE mining. (0.0000% devfee so far)"), std::string::npos)
      << *next;
  EXPECT_EQ(count_lines(miner, "Switching to DEVFEE mining\\. \\(0\\.0000%"), 1u);

  // Every submit reached the pool that issued its job, under that pool's identity.
  const size_t u = accepted_shares(user), d = accepted_shares(fee);
  EXPECT_EQ(all_share_verdicts(user), u);
  EXPECT_EQ(all_share_verdicts(fee), d);
  EXPECT_EQ(fee.record_with({"mining.submit"}).size(),
            fee.record_with({"mining.submit", std::string(fee_address) + ".rig7_DF"}).size());
  EXPECT_TRUE(user.record_with({"mining.submit", fee_address}).empty());
  EXPECT_GT(d, 0u);
  // The miner's own count (the share lines) is the one its decisions see; the pools' counts also
  // hold shares whose verdicts were still on the way when the miner stopped. A window ends at the
  // first share that reaches the target, but shares the threads found just before are still in
  // flight and still the fee's: the count overshoots by those (more at a higher share rate or with
  // slower verdicts), and the next window opens only once user shares have brought the ratio back
  // under the target, so it never drifts further. The overshoot of every window is measured from
  // the fee shares counted after its end line.
  const std::regex share_line(R"(\[([0-9]+) shares, ([0-9.]+)% DevFee\])");
  std::smatch m;
  double shares = 0, percent = 0, fee_at_end = -1, overshoot = 0;
  for (const std::string& line : miner.lines()) {
    const std::string plain = vek_test::strip_ansi(line);
    if (std::regex_search(plain, m, share_line)) {
      shares = std::stod(m[1]);
      percent = std::stod(m[2]);
      if (fee_at_end >= 0) overshoot = std::max(overshoot, percent / 100.0 * shares - fee_at_end);
    } else if (plain.find("DEVFEE mining ends") != std::string::npos) {
      fee_at_end = percent / 100.0 * shares;
    } else if (plain.find("Switching to DEVFEE mining") != std::string::npos) {
      fee_at_end = -1;
    }
  }
  // Thousands of shares in a release build, fewer under the sanitizers; the tolerance is in shares.
  ASSERT_GE(shares, 100.0) << "too few shares to judge the ratio";
  const double fee_shares = percent / 100.0 * shares;
  const double rounding = 0.005 / 100.0 * shares;  // the line prints two decimals
  // A window's end takes effect within a few verdicts' time: a dozen shares after it would mean the
  // threads went on mining the fee's job.
  EXPECT_LE(overshoot, 12.0 + rounding);
  EXPECT_LE(fee_shares, 0.015 * shares + std::max(overshoot, 1.0) + 1.0 + rounding)
      << percent << "% of " << shares << ", overshoot " << overshoot;
  // Below the target by at most the user shares in flight when the last window opened.
  EXPECT_GE(fee_shares, 0.015 * shares - 4.0 - rounding) << percent << "% of " << shares;
}

// In nonce mode there are no windows: each side's solutions go to its own pool.
TEST(FeeIntegrationSlow, NonceModeSendsEachSolutionToItsPool) {
  test_pool user, fee;
  ASSERT_TRUE(user.start(htn_pool_args()));
  ASSERT_TRUE(fee.start(htn_pool_args()));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, user.url(), {"--allow-double-solve"}, fee_env(fee.url())));
  // The fee's nonces are a small share of each batch's: a slow (sanitizer) build on a busy machine
  // needs longer than a release build to reach one, so the run lasts until a fee share is in.
  EXPECT_TRUE(wait_for_more_accepted(fee, 0, milliseconds(90000))) << miner.plain_output();
  miner.send_signal(SIGINT);
  ASSERT_TRUE(miner.wait_exit(milliseconds(20000)));
  EXPECT_TRUE(miner.has_line("DevFee Mode: nonce scheduler"));
  EXPECT_FALSE(miner.has_line("Switching to DEVFEE"));
  EXPECT_GT(count_lines(miner, "found DEVFEE solution"), 0u);
  const size_t u = accepted_shares(user), d = accepted_shares(fee);
  EXPECT_GT(d, 0u);
  EXPECT_GT(u, d);
  EXPECT_EQ(all_share_verdicts(user), u);
  EXPECT_EQ(all_share_verdicts(fee), d);
  EXPECT_TRUE(user.record_with({"mining.submit", fee_address}).empty());
  EXPECT_EQ(fee.record_with({"mining.submit"}).size(),
            fee.record_with({"mining.submit", fee_address}).size());
}

// PEPEPOW: the window waits for a fee job while miners idle, asks the fee connection to start over
// when none comes, and opens once a (restarted) fee pool sends one; keep-alives reach the fee pool.
TEST(FeeIntegrationSlow, PepepowWindowWaitsForTheFeeJob) {
  test_pool user, silent_fee;
  const std::vector<std::string> pepepow = {
      "--dialect",         "pepepow", "--difficulty", "0.002", "--no-duplicate-check",
      "--job-interval-ms", "300"};
  ASSERT_TRUE(user.start(pepepow));
  std::vector<std::string> silent_args = pepepow;
  silent_args.insert(silent_args.end(), {"--silent-after-jobs", "0"});
  ASSERT_TRUE(silent_fee.start(silent_args));
  const int fee_port = silent_fee.port();
  child_process miner;
  ASSERT_TRUE(start_miner(miner, user.url(), {"--pepepow", "--retry-pause", "1"},
                          {"VEK_FEE_ADDRESS_PEPEPOW=PdevFeeTest",
                           "VEK_FEE_URL_PEPEPOW=" + silent_fee.url(), "VEK_FEE_JOB_POLL_MS=10",
                           "VEK_FEE_PEPEPOW_KEEPALIVE=1", "VEK_FEE_LIST_URL=", "VEK_DNS_FALLBACK="},
                          "PuserTest.rig3"));
  ASSERT_TRUE(miner.wait_for_line("DevFee Stratum all good!", milliseconds(10000)));
  // The window opens at the 50th user share: under ThreadSanitizer on a busy machine that takes a
  // while.
  ASSERT_TRUE(miner.wait_for_line("No DevFee job available yet; idling until DevFee job arrives\\.",
                                  milliseconds(90000)))
      << miner.plain_output();
  ASSERT_TRUE(miner.wait_for_line("DevFee job timeout! Forcing Stratum reconnect\\.\\.\\.",
                                  milliseconds(10000)));
  // While the window waits nothing is mined for the user.
  const size_t user_submits = user.record_with({"mining.submit"}).size();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(user.record_with({"mining.submit"}).size(), user_submits);

  // The fee pool comes back on the same port: the reconnect finds a job and the window opens.
  silent_fee.stop();
  test_pool fee;
  std::vector<std::string> fee_args = pepepow;
  fee_args.insert(fee_args.end(), {"--port", std::to_string(fee_port)});
  ASSERT_TRUE(fee.start(fee_args));
  EXPECT_TRUE(
      miner.wait_for_line("DevFee Job arrived, contiuing\\.\\.\\.\\.", milliseconds(15000)));
  EXPECT_TRUE(miner.wait_for_line(
      "Switching to PEPEPOW DEVFEE mining\\. \\(0\\.0000% devfee so far\\)", milliseconds(5000)));
  EXPECT_TRUE(miner.wait_for_line("DEVFEE mining ends", milliseconds(15000)));
  std::this_thread::sleep_for(milliseconds(1500));
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(milliseconds(10000)));
  EXPECT_GT(accepted_shares(fee), 0u);
  EXPECT_FALSE(fee.record_with({"mining.authorize", "PdevFeeTest.DevFee"}).empty());
  EXPECT_FALSE(fee.record_with({"{\\\"id\\\":666,\\\"jsonrpc\\\":\\\"2.0\\\",\\\"method\\\":"
                                 "\\\"keepalived\\\",\\\"params\\\":{\\\"id\\\":\\\"vek-xpu\\\"}}"})
                   .empty());
}

}  // namespace
