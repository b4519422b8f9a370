// The stratum client (transport and session) against the real test pool in each dialect, over TCP
// and TLS, including the pool's scripted misbehaviour.
#include <gtest/gtest.h>

#include <functional>

#include "../unit/net/tls_test_support.h"
#include "net/session.h"
#include "net/transport.h"
#include "test_pool.h"
#include "test_testpool_client.h"

namespace {

using namespace std::chrono_literals;

class SessionPool : public testing::Test {
 protected:
  void SetUp() override {
    settings.opt_vek = modes.xel_mode = settings.pepepow_mode = false;
    stratum_recv_timeout_seconds = 3;
  }
  void TearDown() override {
    stratum_disconnect(&ctx);
    stratum_recv_timeout_seconds = 60;
  }
  bool start_pool(const std::vector<std::string>& args) { return pool.start(args); }
  std::string url(const char* scheme = "stratum+tcp") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(pool.port());
  }
  // Reads and dispatches pool lines until done() holds; false after the time bound or a lost line.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 4000ms) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::optional<std::string> line = stratum_recv_line(&ctx);
      if (!line) return done();
      lines_seen.push_back(*line);
      stratum_handle_method(&ctx, *line);
    }
    return done();
  }
  net_test::settings_guard restore;
  vek_test::test_pool pool;
  stratum_ctx ctx{"User"};
  std::vector<std::string> lines_seen;
};

TEST_F(SessionPool, HtnBridgeDialogue) {
  settings.opt_vek = true;
  ASSERT_TRUE(start_pool({"--dialect", "htn", "--difficulty", "0.0001", "--job-interval-ms", "100"}));
  ASSERT_TRUE(stratum_connect(&ctx, url()));
  ASSERT_TRUE(stratum_subscribe(&ctx, "hoosattest:qqtest.rig"));
  ASSERT_TRUE(stratum_authorize(&ctx, "hoosattest:qqtest.rig", "x"));
  std::string first_job;
  ASSERT_TRUE(pump_until([&] {
    mutex_lock guard(ctx.work_lock);
    if (first_job.empty() && ctx.vek_job_ready) first_job = ctx.vek_job_id;
    return ctx.vek_job_ready && first_job != ctx.vek_job_id;  // a second job replaced the first
  }));
  EXPECT_EQ(ctx.vek_header_len, 40u);
  EXPECT_EQ(ctx.next_diff, 0.0001);
  EXPECT_NE(ctx.vek_header[4], 0u);  // the millisecond timestamp
  // The pool's record has our requests exactly as sent.
  EXPECT_EQ(pool.record_with({"\"dir\":\"in\"", "mining.subscribe", "vek_gpu/1.4.13"}).size(), 1u);
  EXPECT_EQ(pool.record_with({"\"dir\":\"in\"", "mining.authorize", "hoosattest:qqtest.rig"}).size(), 1u);
}

TEST_F(SessionPool, HtnMiningCoreExtranonceBeforeTheAuthorizeAnswer) {
  settings.opt_vek = true;
  ASSERT_TRUE(start_pool({"--dialect", "htn", "--style", "miningcore", "--diff-format", "miningcore",
                          "--difficulty", "0.00001", "--job-interval-ms", "100"}));
  ASSERT_TRUE(stratum_connect(&ctx, url()));
  ASSERT_TRUE(stratum_subscribe(&ctx, "hoosattest:qqtest.rig"));
  ASSERT_TRUE(stratum_authorize(&ctx, "hoosattest:qqtest.rig", "x"));
  ASSERT_TRUE(pump_until([&] { return ctx.vek_job_ready; }));
  EXPECT_STRNE(ctx.vek_extranonce, "");
  EXPECT_DOUBLE_EQ(ctx.next_diff, 0.00001);
}

TEST_F(SessionPool, BadHoosatAddressIsClosedWithoutAnswer) {
  settings.opt_vek = true;
  ASSERT_TRUE(start_pool({"--dialect", "htn"}));
  ASSERT_TRUE(stratum_connect(&ctx, url()));
  ASSERT_TRUE(stratum_subscribe(&ctx, "notanaddress"));
  EXPECT_FALSE(stratum_authorize(&ctx, "notanaddress", "x"));
}

TEST_F(SessionPool, PepepowDialogue) {
  settings.pepepow_mode = true;
  ASSERT_TRUE(start_pool({"--dialect", "pepepow", "--difficulty", "0.01", "--job-interval-ms", "100"}));
  ASSERT_TRUE(stratum_connect(&ctx, url()));
  ASSERT_TRUE(stratum_subscribe(&ctx, "PEPEaddress.rig"));
  EXPECT_EQ(ctx.xnonce1_size, 4u);
  EXPECT_EQ(ctx.xnonce2_size, 4u);
  EXPECT_FALSE(ctx.session_id.empty());
  ASSERT_TRUE(stratum_authorize(&ctx, "PEPEaddress.rig", "x"));
  ASSERT_TRUE(pump_until([&] { return !ctx.job.job_id.empty(); }));
  mutex_lock guard(ctx.work_lock);
  EXPECT_DOUBLE_EQ(ctx.job.diff, 0.01);
  EXPECT_GT(ctx.block_height, 0);  // the coinbase carries a height push
  // extranonce1 sits right after coinb1, followed by a zeroed extranonce2.
  ASSERT_GE(ctx.job.xnonce2_offset, 4u);
  EXPECT_TRUE(std::equal(ctx.xnonce1.begin(), ctx.xnonce1.end(),
                         ctx.job.coinbase.begin() + (ctx.job.xnonce2_offset - 4)));
}

TEST_F(SessionPool, XelisIsDetectedAndPingsAreAnswered) {
  ASSERT_TRUE(start_pool({"--dialect", "xelis", "--difficulty", "15000", "--job-interval-ms", "100",
                          "--ping-interval-ms", "200"}));
  ASSERT_TRUE(stratum_connect(&ctx, url()));
  ASSERT_TRUE(stratum_subscribe(&ctx, "PLAIN_NAME"));  // not "xel:": found from the answer
  EXPECT_TRUE(modes.xel_mode.load());
  EXPECT_TRUE(ctx.xelis_ready);
  ASSERT_TRUE(stratum_authorize(&ctx, "xel:addr.rig", "x"));
  ASSERT_TRUE(pump_until([&] { return !ctx.job.job_id.empty(); }));
  EXPECT_EQ(ctx.job.diff, 15000);
  std::string work(ctx.miner_work, xel_miner_work_chars);
  EXPECT_EQ(work.find_first_not_of("0123456789abcdef"), std::string::npos) << work;
  ASSERT_TRUE(pump_until([&] { return !pool.record_with({"\"dir\":\"in\"", "pong"}).empty(); }));
  EXPECT_EQ(pool.record_with({"mining.authorize", "xel:addr", "rig"}).size(), 1u);
}

TEST_F(SessionPool, SplitGarbageAndOversizedLinesDoNotStopTheSession) {
  settings.opt_vek = true;
  ASSERT_TRUE(start_pool({"--dialect", "htn", "--job-interval-ms", "100", "--split-lines", "30",
                          "--garbage-after-jobs", "1", "--oversized-after-jobs", "2",
                          "--oversized-bytes", "200000"}));
  ASSERT_TRUE(stratum_connect(&ctx, url()));
  ASSERT_TRUE(stratum_subscribe(&ctx, "hoosattest:qqtest.rig"));
  ASSERT_TRUE(stratum_authorize(&ctx, "hoosattest:qqtest.rig", "x"));
  ASSERT_TRUE(pump_until([&] { return atoi(ctx.vek_job_id) >= 4; }, 6000ms));
  bool saw_big = false;
  for (const std::string& line : lines_seen) saw_big |= line.size() >= 200000;
  EXPECT_TRUE(saw_big);
}

TEST_F(SessionPool, ReconnectRequestMovesTheConnection) {
  settings.opt_vek = true;
  int other = vek_test::free_loopback_port();
  ASSERT_TRUE(start_pool({"--dialect", "htn", "--job-interval-ms", "100", "--reconnect-after-jobs", "1",
                          "--reconnect-to", "127.0.0.1:" + std::to_string(other)}));
  ASSERT_TRUE(stratum_connect(&ctx, url()));
  ASSERT_TRUE(stratum_subscribe(&ctx, "hoosattest:qqtest.rig"));
  ASSERT_TRUE(stratum_authorize(&ctx, "hoosattest:qqtest.rig", "x"));
  std::string target = "stratum+tcp://127.0.0.1:" + std::to_string(other);
  ASSERT_TRUE(pump_until([&] { return ctx.url == target; }));
  EXPECT_EQ(ctx.curl, nullptr);
  EXPECT_FALSE(ctx.vek_job_ready);  // the session was reset
}

TEST_F(SessionPool, TlsPoolWithPinnedAndUntrustedCertificates) {
  net_test::test_pki pki;
  settings.opt_vek = true;
  ASSERT_TRUE(start_pool({"--dialect", "htn", "--job-interval-ms", "100", "--tls-cert", pki.path("self.pem"),
                          "--tls-key", pki.path("key.pem")}));
  {
    net_test::log_capture log;
    EXPECT_FALSE(stratum_connect(&ctx, url("stratum+tcps")));
    EXPECT_NE(log.text().find(net_test::fingerprint(pki.self_signed.get())), std::string::npos);
  }
  settings.tls_fingerprint = net_test::fingerprint(pki.self_signed.get());
  ASSERT_TRUE(stratum_connect(&ctx, url("stratum+tcps")));
  ASSERT_TRUE(stratum_subscribe(&ctx, "hoosattest:qqtest.rig"));
  ASSERT_TRUE(stratum_authorize(&ctx, "hoosattest:qqtest.rig", "x"));
  ASSERT_TRUE(pump_until([&] { return ctx.vek_job_ready; }));
  EXPECT_FALSE(pool.record_with({"\"event\":\"connect\"", "\"tls\":true"}).empty());
}

}  // namespace
