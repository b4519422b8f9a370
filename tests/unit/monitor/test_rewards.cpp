// The bridge rewards query against a small HTTP server on loopback serving the bridge's JSON.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_server.h"
#include "net/rewards.h"

namespace {

using monitor_test::bridge_server;

std::string query(const std::string& base, const char* address, const char* worker, int limit,
                  uint32_t solved) {
  testing::internal::CaptureStdout();
  query_rewards(base.c_str(), address, worker, limit, solved);
  return testing::internal::GetCapturedStdout();
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RewardsLive : public ::testing::Test {
 protected:
  void SetUp() override { reset_rewards_state(); }
  void TearDown() override { reset_rewards_state(); }
  bridge_server bridge;
};

TEST_F(RewardsLive, CountsEachBlueHashOnceAndReportsBothLines) {
  bridge.serve(
      200, R"([{"minedBlueHash":"aa","rewardAtoms":150000000,"paidAt":)" +
               std::to_string(now_ms() - 90000) +
               R"(},{"MinedBlueHash":"aa","RewardAtoms":150000000},)"
               R"({"MinedBlueHash":"bb","RewardAtoms":50000000,"PaidAtMS":1000},)"
               R"({"rewardAtoms":99},"not an object",{"minedBlueHash":"cc","rewardAtoms":"12"}])");
  std::string out = query(bridge.base(), "hoosat:qz0abc", "rig1", 400, 10);
  rewards_totals t = current_rewards_totals();
  EXPECT_EQ(t.lifetime_blue, 3u);
  EXPECT_EQ(t.lifetime_atoms, 200000000u);  // a reward that is not an integer counts 0
  EXPECT_NE(out.find("BLUE (lifetime): 3 blocks | total: 2.00000000 | avg: 0.66666667 | last: 90s "
                     "ago | +3 new"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("RED (inferred): 7\33[01;37m (solved & submitted=10, blue=3, unpaid/solved=70.0%, "
               "blue/solved=30.0%)"),
      std::string::npos)
      << out;
  ASSERT_EQ(bridge.requests().size(), 1u);
  EXPECT_EQ(bridge.requests()[0],
            "GET /miner/rewards?address=hoosat%3Aqz0abc&worker=rig1&limit=400 HTTP/1.1");

  // The same list again: nothing new, same totals.
  out = query(bridge.base(), "hoosat:qz0abc", "rig1", 400, 10);
  EXPECT_NE(out.find("BLUE (lifetime): 3 blocks"), std::string::npos) << out;
  EXPECT_NE(out.find("+0 new"), std::string::npos) << out;
}

TEST_F(RewardsLive, RewardAtomsAreFractionsOfTenToTheEight) {
  bridge.serve(200, R"([{"MinedBlueHash":"h1","RewardAtoms":150000000}])");
  std::string out = query(bridge.base(), "hoosat:a", "", 0, 0);  // limit 0 becomes 400
  EXPECT_NE(out.find("BLUE (lifetime): 1 blocks | total: 1.50000000 | avg: 1.50000000 | last: n/a "
                     "ago | +1 new"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("RED"), std::string::npos);  // no worker: one line only
  EXPECT_EQ(bridge.requests().back(), "GET /miner/rewards?address=hoosat%3Aa&limit=400 HTTP/1.1");
}

TEST_F(RewardsLive, FailuresLeaveTheTotalsAlone) {
  bridge.serve(200, R"([{"minedBlueHash":"x","rewardAtoms":100000000}])");
  query(bridge.base(), "hoosat:a", "w", 400, 1);
  struct row {
    int status;
    const char* body;
    const char* message;
  };
  const row rows[] = {
      {500, "internal trouble", "[Rewards] API error: http 500 body: internal trouble"},
      {200, "{not json", "[Rewards] API error: json parse error: "},
      {200, R"({"minedBlueHash":"y"})", "[Rewards] API error: json is not an array"},
      {302, "", "[Rewards] API error: http 302 body: "},
  };
  for (const row& r : rows) {
    bridge.serve(r.status, r.body);
    std::string out = query(bridge.base(), "hoosat:a", "w", 400, 1);
    EXPECT_NE(out.find(r.message), std::string::npos) << out;
    EXPECT_EQ(out.find("[REWARDS]"), std::string::npos) << out;
    EXPECT_EQ(current_rewards_totals().lifetime_blue, 1u);
  }
}

TEST_F(RewardsLive, ChangingAddressOrWorkerStartsFromZero) {
  bridge.serve(200, R"([{"minedBlueHash":"x","rewardAtoms":100000000}])");
  query(bridge.base(), "hoosat:a", "w", 400, 1);
  EXPECT_EQ(current_rewards_totals().lifetime_blue, 1u);
  bridge.serve(200, "[]");
  query(bridge.base(), "hoosat:a", "other", 400, 1);
  EXPECT_EQ(current_rewards_totals().lifetime_blue, 0u);
  EXPECT_EQ(current_rewards_totals().lifetime_atoms, 0u);
}

TEST(Rewards, InvalidConfigAndUnreachableBridge) {
  testing::internal::CaptureStdout();
  query_rewards("", "hoosat:a", "", 400, 0);
  query_rewards("http://127.0.0.1:1", "", "", 400, 0);
  std::string out = testing::internal::GetCapturedStdout();
  size_t first = out.find("[Rewards] invalid config");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("[Rewards] invalid config", first + 1), std::string::npos);
  // Port 1 on loopback refuses the connection.
  out = query("http://127.0.0.1:1", "hoosat:a", "", 400, 0);
  EXPECT_NE(out.find("[Rewards] API error: curl perform error: "), std::string::npos) << out;
}

TEST_F(RewardsLive, SlowReplyPastTheFiveSecondLimitIsATimeOut) {
  bridge.serve(200, "[]", 8000);
  std::string out = query(bridge.base(), "hoosat:a", "", 400, 0);
  EXPECT_NE(out.find("[Rewards] API error: curl perform error: Timeout was reached"),
            std::string::npos)
      << out;
}

TEST(RewardsPieces, UrlEscapingAndBuilding) {
  EXPECT_EQ(url_escape("hoosat:qz 0/~_-."), "hoosat%3Aqz%200%2F~_-.");
  EXPECT_EQ(url_escape("\xC3\xA9&="), "%C3%A9%26%3D");
  EXPECT_EQ(build_rewards_url("http://b:5556", "a&b", "w=1", -5),
            "http://b:5556/miner/rewards?address=a%26b&worker=w%3D1&limit=400");
  EXPECT_EQ(build_rewards_url("http://b:5556", "a", "", 25),
            "http://b:5556/miner/rewards?address=a&limit=25");
}

TEST(RewardsPieces, BaseUrlSplitting) {
  struct row {
    const char* base;
    bool ok;
    const char* host;
    int port;
  };
  const row rows[] = {
      {"http://10.0.0.2:5556", true, "10.0.0.2", 5556},
      {"https://bridge.example", true, "bridge.example", 443},
      {"http://bridge.example/", true, "bridge.example", 80},
      {"bridge.example:8080/x", true, "bridge.example", 8080},
      {"http://[::1]:5556", true, "[::1]", 5556},
      {"http://[::1", false, "", 0},
      {"http://:5556", false, "", 0},
      {"http://host:12345678", false, "host", 0},
      {"http://host:", false, "host", 0},
      {"http://host:80x", false, "host", 0},
  };
  for (const row& r : rows) {
    rewards_endpoint e;
    EXPECT_EQ(split_rewards_base(r.base, e), r.ok) << r.base;
    if (r.ok) {
      EXPECT_EQ(e.host, r.host) << r.base;
      EXPECT_EQ(e.port, r.port) << r.base;
    }
  }
}

TEST(RewardsPieces, DottedIpv4Literals) {
  for (const char* yes : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.1.22.3"})
    EXPECT_TRUE(is_dotted_ipv4(yes)) << yes;
  for (const char* no : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", "1..2.3", "1.2.3.4 ", "",
                         "1234.1.1.1", "bridge.example"})
    EXPECT_FALSE(is_dotted_ipv4(no)) << no;
}

TEST(RewardsPieces, AgeText) {
  const int64_t now = 10'000'000'000;
  EXPECT_EQ(rewards_age_text(now, 0), "n/a");
  EXPECT_EQ(rewards_age_text(now, now - 90'000), "90s");
  EXPECT_EQ(rewards_age_text(now, now - 119'999), "119s");
  EXPECT_EQ(rewards_age_text(now, now - 120'000), "2m");
  EXPECT_EQ(rewards_age_text(now, now - 300'000), "5m");
  EXPECT_EQ(rewards_age_text(now, now - 7'199'999), "119m");
  EXPECT_EQ(rewards_age_text(now, now - 10'800'000), "3h");
  EXPECT_EQ(rewards_age_text(now, now + 5'000), "0s");  // paid "in the future": clock skew
}

// A bridge that keeps sending new hashes (or huge ones) cannot make the remembered set grow without
// bound: the newest hashes stay known, the oldest are forgotten, and an overlong "hash" counts nothing.
TEST(RewardsPieces, RememberedHashesAreBounded) {
  reset_rewards_state();
  testing::internal::CaptureStdout();
  const size_t sent = rewards_remembered_hashes + 500;
  std::string body = "[";
  for (size_t i = 0; i < sent; i++)
    body += std::string(i ? "," : "") + R"({"minedBlueHash":"h)" + std::to_string(i) + R"(","rewardAtoms":1})";
  body += "]";
  EXPECT_EQ(rewards_take_reply(body, 0, false), static_cast<int>(sent));
  // The newest are still known; the first ones were forgotten and count again.
  EXPECT_EQ(rewards_take_reply(R"([{"minedBlueHash":"h)" + std::to_string(sent - 1) + R"("}])", 0, false), 0);
  EXPECT_EQ(rewards_take_reply(R"([{"minedBlueHash":"h0"}])", 0, false), 1);
  const std::string too_long(rewards_max_hash_chars + 1, 'f');
  EXPECT_EQ(rewards_take_reply(R"([{"minedBlueHash":")" + too_long + R"(","rewardAtoms":5}])", 0, false), 0);
  const std::string longest(rewards_max_hash_chars, 'f');
  EXPECT_EQ(rewards_take_reply(R"([{"minedBlueHash":")" + longest + R"(","rewardAtoms":5}])", 0, false), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(current_rewards_totals().lifetime_blue, sent + 2);
  EXPECT_EQ(current_rewards_totals().lifetime_atoms, sent + 5);
  reset_rewards_state();
}

}  // namespace
