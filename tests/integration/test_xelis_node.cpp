// XELIS solo mining against the local test node (vek_testnode): templates and work, block
// submission and its answer, TLS, a node restart, and the time-based fee windows of solo mining.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "process_harness.h"
#include "test_mining_support.h"
#include "test_pool.h"

namespace {

using namespace std::chrono_literals;
using mining_test::literal;
using mining_test::wait_until;
using vek_test::child_process;
using vek_test::milliseconds;
using vek_test::test_pool;

// The test node as a child process with its record in a private folder.
class test_node {
 public:
  // The node checks each block's hash; a low fractional difficulty makes blocks come at once.
  bool start(std::vector<std::string> args, int port = 0) {
    args.insert(args.end(), {"--record", dir_.file("record.jsonl"), "--difficulty", "12.5"});
    if (port > 0) args.insert(args.end(), {"--port", std::to_string(port)});
    if (!process_.start(vek_test::binary_path("vek_testnode"), args)) return false;
    std::optional<std::string> line =
        process_.wait_for_line("^listening on 127\\.0\\.0\\.1:[0-9]+$", 10000ms);
    if (!line) return false;
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
    return port_ > 0;
  }
  // Ends the node as an operator would (SIGTERM: it closes every websocket properly).
  bool stop() { return process_.send_signal(SIGTERM) && process_.wait_exit(10000ms); }
  int port() const { return port_; }
  std::string url(const char* scheme = "ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/json_rpc";
  }
  std::vector<std::string> record() const {
    std::ifstream in(dir_.file("record.jsonl"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int count(const std::string& pattern) const {
    return vek_test::count_matching(record(), pattern);
  }
  // Record times (ms since the epoch) of the lines matching pattern.
  std::vector<long long> times(const std::string& pattern) const {
    std::vector<long long> out;
    const std::regex expression(pattern);
    for (const std::string& line : record())
      if (std::regex_search(line, expression)) out.push_back(std::stoll(line.substr(6)));
    return out;
  }

 private:
  vek_test::temp_dir dir_;
  child_process process_;
  int port_ = 0;
};

const char* const submit_in = "\"dir\":\"in\".*submit_block";
const char* const block_accepted = "\"event\":\"submit_block\",\"verdict\":\"accepted\"";

// Solo mining on a node: no fee in this build's environment, one thread.
bool start_solo_miner(child_process& miner, const std::string& url,
                      std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
  std::vector<std::string> args = {"-o", url,  "-u", "xel:solotest", "-p",
                                   "x",  "-t", "1",  "--api-bind",   "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  env.insert(env.end(), {"VEK_FEE_ADDRESS_XELIS=", "VEK_FEE_LIST_URL=", "VEK_DNS_FALLBACK="});
  return miner.start(vek_test::binary_path("vek_cpu"), args, vek_test::env_options(env));
}

// Milliseconds since the epoch of a miner log line ("YYYY-MM-DD HH:MM:SS.mmm ...", local time).
long long log_time_ms(const std::string& line) {
  struct tm parts = {};
  const char* rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
  if (!rest || *rest != '.') return -1;
  parts.tm_isdst = -1;
  return static_cast<long long>(mktime(&parts)) * 1000 + atoi(rest + 1);
}

TEST(XelisNodeIntegration, TemplatesWorkAndBlockAnswersOverPlainWebsocket) {
  struct row {
    const char* what;
    std::vector<std::string> node_args;
    const char* verdict_line;
    const char* node_verdict;
  };
  const std::vector<row> table = {
      {"accepted", {}, "XELIS WS: Block submitted successfully", block_accepted},
      {"refused",
       {"--reject-blocks"},
       "XELIS WS: Block submission failed",
       "\"verdict\":\"rejected\""},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.what);
    test_node node;
    std::vector<std::string> args = {"--block-interval-ms", "1500", "--ping-interval-ms", "500"};
    args.insert(args.end(), r.node_args.begin(), r.node_args.end());
    ASSERT_TRUE(node.start(args));
    child_process miner;
    // A bare host:port is how users often write a node address: the node's path is implied.
    ASSERT_TRUE(start_solo_miner(miner, "127.0.0.1:" + std::to_string(node.port())));
    EXPECT_TRUE(miner.wait_for_line(
        "XELIS WS: Connected to ws://127\\.0\\.0\\.1:" + std::to_string(node.port()), 10000ms));
    EXPECT_TRUE(miner.wait_for_line("Successfully subscribed to new_block events", 10000ms));
    EXPECT_TRUE(miner.wait_for_line(
        "New solo work \\(height=[0-9]+, diff=12\\.500000, algo=xel/v2\\)", 10000ms));
    EXPECT_TRUE(miner.wait_for_line("XELIS WS: Sent block submission", 10000ms));
    EXPECT_TRUE(miner.wait_for_line(r.verdict_line, 10000ms)) << miner.plain_output();
    // A new block on the node brings new work (the event comes as a reply on the subscription id).
    EXPECT_TRUE(miner.wait_for_line("New solo work", 10000ms));
    EXPECT_TRUE(wait_until([&] { return node.count("\"event\":\"pong\",\"matches\":true") >= 1; },
                           10000ms));
    miner.send_signal(SIGINT);
    EXPECT_TRUE(miner.wait_exit(10000ms));
    EXPECT_TRUE(miner.has_line("XELIS WS: Disconnected"));
    EXPECT_GE(node.count(r.node_verdict), 1);
    EXPECT_GE(node.count("\"dir\":\"in\".*\\\\\"method\\\\\":\\\\\"subscribe\\\\\".*new_block"), 1);
    EXPECT_GE(node.count("get_block_template.*xel:solotest"), 1);
    // The miner work sent back is the node's work (224 hex digits) with the template it came from.
    EXPECT_GE(
        node.count("submit_block.*block_template.*miner_work\\\\\":\\\\\"[0-9a-f]{224}\\\\\""), 1);
    EXPECT_EQ(node.count("\"event\":\"bad_frame\""), 0);
  }
}

TEST(XelisNodeIntegration, SecureWebsocketWithTheSameTrustRules) {
  vek_test::temp_dir dir;
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  std::string out;
  ASSERT_EQ(vek_test::run_to_exit(
                "/usr/bin/openssl",
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                 "-addext", "subjectAltName=IP:127.0.0.1"},
                10000ms, &out),
            0)
      << out;
  test_node node;
  ASSERT_TRUE(node.start({"--tls-cert", cert, "--tls-key", key, "--block-interval-ms", "2000"}));

  child_process trusted;
  // The option parser takes wss:// in its https:// form.
  ASSERT_TRUE(start_solo_miner(trusted, node.url("https"), {"--cert", cert}));
  EXPECT_TRUE(
      trusted.wait_for_line("XELIS WS: Normalized URL: " + literal(node.url("wss")), 10000ms));
  EXPECT_TRUE(trusted.wait_for_line("New solo work", 15000ms)) << trusted.plain_output();
  EXPECT_TRUE(trusted.wait_for_line("XELIS WS: Block submitted successfully", 10000ms));
  trusted.send_signal(SIGINT);
  EXPECT_TRUE(trusted.wait_exit(10000ms));
  EXPECT_GE(node.count("\"event\":\"connect\",\"tls\":true"), 1);

  // Without the certificate the node is not trusted: start-up fails, nothing goes out in clear.
  child_process untrusted;
  ASSERT_TRUE(start_solo_miner(untrusted, node.url("https")));
  ASSERT_TRUE(untrusted.wait_exit(20000ms));
  EXPECT_EQ(untrusted.exit_code(), 1);
  EXPECT_TRUE(untrusted.has_line("Failed to connect to XELIS node via WebSocket"));
  EXPECT_EQ(node.count("\"event\":\"connect\",\"tls\":true"), 1);
}

TEST(XelisNodeIntegration, SurvivesANodeRestart) {
  const int port = vek_test::free_loopback_port();
  ASSERT_GT(port, 0);
  test_node first;
  ASSERT_TRUE(first.start({"--block-interval-ms", "1000"}, port));
  child_process miner;
  // A block found while the node is away is sent again once it is back (retried every second).
  ASSERT_TRUE(start_solo_miner(miner, first.url(), {"--retry-pause", "1"}));
  ASSERT_TRUE(miner.wait_for_line("New solo work", 10000ms)) << miner.plain_output();
  ASSERT_TRUE(miner.wait_for_line("XELIS WS: Block submitted successfully", 10000ms));
  ASSERT_TRUE(first.stop());
  EXPECT_TRUE(miner.wait_for_line("XELIS WS: Connection closed by server|XELIS WS: Receive error",
                                  10000ms));
  test_node second;
  ASSERT_TRUE(second.start({"--block-interval-ms", "1000"}, port));
  EXPECT_TRUE(miner.wait_for_line("XELIS WS: Reconnected successfully", 30000ms))
      << miner.plain_output();
  EXPECT_TRUE(miner.wait_for_line("New solo work", 10000ms));
  EXPECT_TRUE(wait_until([&] { return second.count(block_accepted) >= 1; }, 10000ms))
      << miner.plain_output();
  EXPECT_TRUE(miner.running());
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(10000ms));
}

// Test mode with a shortened window: the window opens and closes on time, fee work is submitted
// on the fee connection only inside it, and the node gets no block while it runs.
TEST(XelisNodeIntegration, FeeWindowsOpenAndCloseOnTime) {
  test_pool fee;
  ASSERT_TRUE(fee.start({"--dialect", "xelis", "--job-interval-ms", "500"}));
  test_node node;
  ASSERT_TRUE(node.start({"--block-interval-ms", "1000"}));
  child_process miner;
  ASSERT_TRUE(
      start_solo_miner(miner, node.url(), {},
                       {"VEK_FEE_ADDRESS_XELIS=xel:devfeetest", "VEK_FEE_URL_XELIS=" + fee.url(),
                        "DEVFEE_SOLO_TEST=1", "VEK_TEST_SOLO_WINDOW=6,8"}));
  std::optional<std::string> scheduled = miner.wait_for_line(
      "XEL DEVFEE: Early window scheduled at [0-9]+ \\(in 6 seconds\\)", 20000ms);
  ASSERT_TRUE(scheduled) << miner.plain_output();
  std::optional<std::string> entered = miner.wait_for_line("==> Entering DEVFEE window", 20000ms);
  ASSERT_TRUE(entered) << miner.plain_output();
  std::optional<std::string> exited = miner.wait_for_line("<== Exiting DEVFEE window", 20000ms);
  ASSERT_TRUE(exited) << miner.plain_output();
  EXPECT_TRUE(miner.wait_for_line("Solo XEL WS: exit DevFee .* requested fresh template", 5000ms));
  // User mining resumes on the node.
  const long long exit_ms = log_time_ms(*exited);
  EXPECT_TRUE(wait_until(
      [&] { return !node.times(submit_in).empty() && node.times(submit_in).back() > exit_ms; },
      15000ms));
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(10000ms));

  const long long scheduled_ms = log_time_ms(*scheduled), enter_ms = log_time_ms(*entered);
  ASSERT_GT(scheduled_ms, 0);
  // The scheduler looks every 2 s; a loaded machine may add a little.
  EXPECT_GE(enter_ms - scheduled_ms, 5000);
  EXPECT_LE(enter_ms - scheduled_ms, 12000);
  EXPECT_GE(exit_ms - enter_ms, 6000);
  EXPECT_LE(exit_ms - enter_ms, 14000);

  // Fee shares went to the fee pool, and only while the window ran.
  std::vector<long long> fee_submits;
  for (const std::string& line : fee.record_with({"\"dir\":\"in\"", "mining.submit"}))
    fee_submits.push_back(std::stoll(line.substr(6)));
  // A share found just before the window closed is still the fee's and is sent after it: a
  // hash takes milliseconds, but on a loaded machine the submit can trail the exit by a second.
  ASSERT_FALSE(fee_submits.empty()) << miner.plain_output();
  for (long long t : fee_submits) {
    EXPECT_GE(t, enter_ms - 1000);
    EXPECT_LE(t, exit_ms + 2500);
  }
  // No block went to the node during the window, and every block it got was built on its work.
  for (long long t : node.times(submit_in))
    EXPECT_FALSE(t > enter_ms + 1000 && t < exit_ms - 1000) << t;
  EXPECT_EQ(node.count("\"verdict\":\"rejected\""), 0);
  EXPECT_TRUE(fee.record_with({"\"dir\":\"in\"", "mining.submit", "xel:solotest"}).empty());
}

}  // namespace

namespace {

// The fee pool is gone when the window opens: the window is given up for this hour and the user
// keeps mining on the node.
TEST(XelisNodeIntegration, FeeWindowWithoutAFeeConnectionIsGivenUp) {
  test_pool fee;
  ASSERT_TRUE(fee.start({"--dialect", "xelis", "--job-interval-ms", "500"}));
  test_node node;
  ASSERT_TRUE(node.start({"--block-interval-ms", "1000"}));
  child_process miner;
  ASSERT_TRUE(
      start_solo_miner(miner, node.url(), {},
                       {"VEK_FEE_ADDRESS_XELIS=xel:devfeetest", "VEK_FEE_URL_XELIS=" + fee.url(),
                        "DEVFEE_SOLO_TEST=1", "VEK_TEST_SOLO_WINDOW=6,8"}));
  ASSERT_TRUE(miner.wait_for_line("XEL DEVFEE: Early window scheduled", 20000ms))
      << miner.plain_output();
  // The start-up connection must succeed first (without it the miner ends at once).
  ASSERT_TRUE(miner.wait_for_line("DevFee Stratum all good!", 30000ms)) << miner.plain_output();
  fee.stop();
  ASSERT_TRUE(miner.wait_for_line("==> Entering DEVFEE window", 20000ms)) << miner.plain_output();
  EXPECT_TRUE(miner.wait_for_line("DEVFEE: Failed to connect to devfee stratum", 40000ms))
      << miner.plain_output();
  std::optional<std::string> given_up =
      miner.wait_for_line("Failed to enter devfee mode, will retry in next hour", 5000ms);
  ASSERT_TRUE(given_up);
  // The next try is an hour away.
  std::optional<std::string> next = miner.wait_for_line(
      "XEL DEVFEE: Early window scheduled at [0-9]+ \\(in [0-9]+ seconds\\)", 5000ms);
  ASSERT_TRUE(next);
  const long long next_start = std::stoll(next->substr(next->find("scheduled at ") + 13));
  EXPECT_GT(next_start, log_time_ms(*next) / 1000 + 3500) << *next;
  const long long after = log_time_ms(*given_up);
  EXPECT_TRUE(wait_until(
      [&] { return !node.times(submit_in).empty() && node.times(submit_in).back() > after; },
      15000ms))
      << miner.plain_output();
  EXPECT_FALSE(miner.has_line("Exiting DEVFEE window"));
  EXPECT_FALSE(miner.has_line("DEVFEE: Using devfee job"));
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(10000ms));
}

}  // namespace

namespace {

// XELIS pool mining keeps the same hourly window (test mode here): fee jobs during it, the user's
// job again after it.
TEST(XelisNodeIntegration, PoolMiningUsesTheSameTimeWindows) {
  test_pool user, fee;
  const std::vector<std::string> xelis = {"--dialect", "xelis", "--job-interval-ms", "500"};
  ASSERT_TRUE(user.start(xelis));
  ASSERT_TRUE(fee.start(xelis));
  child_process miner;
  ASSERT_TRUE(miner.start(
      vek_test::binary_path("vek_cpu"),
      {"-o", user.url(), "-u", "xel:usertest.rig2", "-p", "x", "-t", "1", "--api-bind", "0"},
      vek_test::env_options({"VEK_FEE_ADDRESS_XELIS=xel:devfeetest",
                             "VEK_FEE_URL_XELIS=" + fee.url(),
                             "VEK_FEE_LIST_URL=", "VEK_DNS_FALLBACK=", "DEVFEE_SOLO_TEST=1",
                             "VEK_TEST_SOLO_WINDOW=6,8"})));
  EXPECT_TRUE(
      miner.wait_for_line("Pool XEL mining: starting time-based devfee scheduler", 15000ms));
  ASSERT_TRUE(miner.wait_for_line("==> Entering DEVFEE window", 25000ms)) << miner.plain_output();
  EXPECT_TRUE(miner.wait_for_line("DEVFEE: Using devfee job [0-9a-f]+", 5000ms))
      << miner.plain_output();
  EXPECT_TRUE(miner.wait_for_line("DEVFEE window active until", 5000ms));
  ASSERT_TRUE(miner.wait_for_line("<== Exiting DEVFEE window", 20000ms)) << miner.plain_output();
  EXPECT_TRUE(miner.wait_for_line("Resumed user stratum mining after DevFee window", 5000ms));
  miner.send_signal(SIGINT);
  EXPECT_TRUE(miner.wait_exit(10000ms));
  EXPECT_FALSE(miner.has_line("Solo XEL WS"));
}

}  // namespace
