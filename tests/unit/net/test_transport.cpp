// Line transport against a scripted peer on loopback: framing, time-outs, overlong lines, sends.
#include <gtest/gtest.h>

#include <thread>

#include "net/transport.h"
#include "net_test_support.h"

using net_test::log_capture;
using net_test::loopback_peer;

namespace {

// Fixture for the plain-TCP transport tests. Each test gets a fresh loopback_peer, a connected
// stratum_ctx labelled "User", and the peer's accepted end of the connection.
class TransportTest : public testing::Test {
 protected:
  // The client connects first, so accept_client has a pending connection to take. The ASSERTs end
  // the test early if any of the three steps fails.
  void SetUp() override {
    ASSERT_GT(peer.port(), 0);
    ASSERT_TRUE(stratum_connect(&ctx, peer.url()));
    ASSERT_TRUE(peer.accept_client());
  }
  // SilenceTimesOut lowers the shared receive timeout to 1 second, so it is restored to 60 here.
  void TearDown() override {
    stratum_disconnect(&ctx);
    stratum_recv_timeout_seconds = 60;
  }
  net_test::settings_guard restore;
  loopback_peer peer;
  stratum_ctx ctx{"User"};
};

// Each row feeds bytes in the given segments and expects the given lines, however the bytes were
// split. The 20 ms pause between segments makes separate socket reads likely.
TEST_F(TransportTest, FramesLinesWhateverTheSegmentation) {
  struct step {
    std::vector<std::string> segments;
    std::vector<std::string> lines;
  };
  const std::vector<step> table = {
      {{"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},  // two lines in one segment
      {{"{\"split", "\":", "3}\n"}, {"{\"split\":3}"}},          // one line over three segments
      {{"\n\n\nfirst\nsecond\n"}, {"first", "second"}},          // leading newlines skipped
      {{"a\n\r\n \t\r\n\nb\n"}, {"a", "b"}},                    // blank lines between lines skipped
  };
  for (const step& s : table) {
    for (const std::string& segment : s.segments) {
      ASSERT_TRUE(peer.send_raw(segment));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const std::string& expected : s.lines) {
      std::optional<std::string> line = stratum_recv_line(&ctx);
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(*line, expected);
    }
    // Once a row's lines are read, nothing may remain buffered; otherwise leftovers would leak
    // into the next row.
    EXPECT_FALSE(stratum_line_buffered(&ctx));
  }
}

// Both lines arrive in one segment, so reading the first also buffers the second. The second must
// come from the buffer even after the socket closes, and only the third read fails.
TEST_F(TransportTest, SecondLineOfASegmentComesFromTheBufferAfterThePeerLeft) {
  ASSERT_TRUE(peer.send_raw("one\ntwo\n"));
  ASSERT_EQ(stratum_recv_line(&ctx).value_or(""), "one");
  peer.close_client();  // the socket is gone; the buffered line must still be returned
  EXPECT_TRUE(stratum_line_buffered(&ctx));
  EXPECT_EQ(stratum_recv_line(&ctx).value_or(""), "two");
  log_capture log;
  EXPECT_FALSE(stratum_recv_line(&ctx).has_value());
  EXPECT_NE(log.text().find("stratum_recv_line failed"), std::string::npos);
}

// A line cut off by the peer closing is discarded. Compare the timeout case below, where a partial
// line is returned.
TEST_F(TransportTest, PeerClosingMidLineGivesNothing) {
  ASSERT_TRUE(peer.send_raw("{\"id\":1,\"res"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  peer.close_client();
  log_capture log;
  EXPECT_FALSE(stratum_recv_line(&ctx).has_value());
  EXPECT_NE(log.text().find("stratum_recv_line failed"), std::string::npos);
}

// With a 1-second timeout, silence ends in a "timed out" log and no value. A later partial line
// without a newline is returned when the wait ends, which also keeps the test short.
TEST_F(TransportTest, SilenceTimesOutAndAPartialLineIsReturnedAtTheEnd) {
  stratum_recv_timeout_seconds = 1;
  {
    log_capture log;
    EXPECT_FALSE(stratum_recv_line(&ctx).has_value());
    EXPECT_NE(log.text().find("stratum_recv_line timed out"), std::string::npos);
  }
  ASSERT_TRUE(peer.send_raw("partial-without-newline"));
  EXPECT_EQ(stratum_recv_line(&ctx).value_or("<none>"), "partial-without-newline");
}

// Same fixture; these start a writer thread.
class TransportThreaded : public TransportTest {};

// 17 × 65,536 = 1,114,112 bytes, past the 1,048,576-byte limit. The writer runs on its own thread
// so the receive can drain the socket while data is still being written. The writer stops once a
// send fails.
TEST_F(TransportThreaded, OverlongLineDropsTheConnection) {
  std::string chunk(64 * 1024, 'x');
  log_capture log;
  // 17 chunks: just over the 1 MiB line limit, never a newline.
  std::thread writer([&] {
    for (int i = 0; i < 17; i++)
      if (!peer.send_raw(chunk)) break;
  });
  EXPECT_FALSE(stratum_recv_line(&ctx).has_value());
  writer.join();
  std::string text = log.text();
  EXPECT_NE(text.find("longer than 1048576 bytes"), std::string::npos) << text;
  // Dropping for an overlong line tears down the whole connection: no handle, an empty buffer, and
  // refused sends.
  EXPECT_EQ(ctx.curl, nullptr);
  EXPECT_TRUE(ctx.sockbuf.empty());
  EXPECT_FALSE(stratum_send_line(&ctx, "{}"));
}

// An empty line is a keep-alive, not the end of the connection: the receive waits for a real line.
TEST_F(TransportThreaded, EmptyLinesAreSkippedNotTakenForAClosedConnection) {
  // Each of the three blank forms is sent alone. The real line follows 150 ms later from another
  // thread, so the receive must keep waiting past the blank line instead of returning or failing.
  for (const char* blank : {"\n", "\r\n", " \n"}) {
    ASSERT_TRUE(peer.send_raw(blank));
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      peer.send_raw("{\"d\":4}\n");
    });
    log_capture log;
    std::optional<std::string> line = stratum_recv_line(&ctx);
    writer.join();
    EXPECT_EQ(line.value_or("<none>"), "{\"d\":4}");
    EXPECT_EQ(log.text().find("stratum_recv_line failed"), std::string::npos);
  }
}

// A 300,000-byte line stays under the limit. The buffer grows in whole multiples of sockbuf_step
// until it is larger than the line.
TEST_F(TransportThreaded, LargeLineBelowTheLimitArrivesWhole) {
  std::string big(300 * 1000, 'y');
  std::thread writer([&] { peer.send_line(big); });
  std::optional<std::string> line = stratum_recv_line(&ctx);
  writer.join();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->size(), big.size());
  EXPECT_EQ(ctx.sockbuf_size % sockbuf_step, 0u);
  EXPECT_GT(ctx.sockbuf_size, big.size());
}

// A newline is added only when the text lacks one: "{"id":5}\n" is not doubled, and "" is sent as
// a lone "\n".
TEST_F(TransportTest, SendAddsExactlyOneNewline) {
  ASSERT_TRUE(stratum_send_line(&ctx, "{\"id\":4}"));
  ASSERT_TRUE(stratum_send_line(&ctx, "{\"id\":5}\n"));
  ASSERT_TRUE(stratum_send_line(&ctx, ""));
  EXPECT_EQ(peer.read_available(), "{\"id\":4}\n{\"id\":5}\n\n");
}

// Session fields are set under work_lock, the same way store_htn_job does in the work tests.
// Disconnect must clear them along with the line buffer and the handle.
TEST_F(TransportTest, DisconnectEmptiesTheBufferAndRefusesSends) {
  ASSERT_TRUE(peer.send_raw("a\nb\n"));
  ASSERT_EQ(stratum_recv_line(&ctx).value_or(""), "a");
  {
    mutex_lock guard(ctx.work_lock);
    ctx.session_id = "abc";
    ctx.next_diff = 4;
    ctx.vek_job_ready = true;
    ctx.job.job_id = "7";
  }
  stratum_disconnect(&ctx);
  EXPECT_EQ(ctx.curl, nullptr);
  EXPECT_TRUE(ctx.sockbuf.empty());
  EXPECT_FALSE(stratum_send_line(&ctx, "{}"));
  EXPECT_TRUE(ctx.session_id.empty());
  EXPECT_EQ(ctx.next_diff, 0);
  EXPECT_FALSE(ctx.vek_job_ready);
  EXPECT_TRUE(ctx.job.job_id.empty());
}

// With opt_protocol on, sent lines are logged with "[User] >" and received lines with "[User] <".
// In both directions, dump_secret is replaced by "***" in the log only.
TEST_F(TransportTest, ProtocolDumpShowsLinesButNotThePassword) {
  settings.opt_protocol = true;
  // The secret includes its quotes, so the quoted token becomes "***" with the quotes kept.
  ctx.dump_secret = "\"s3cret\"";
  log_capture log;
  ASSERT_TRUE(stratum_send_line(&ctx, "{\"params\": [\"user\", \"s3cret\"]}"));
  ASSERT_TRUE(peer.send_line("{\"echo\": \"s3cret\"}"));
  ASSERT_TRUE(stratum_recv_line(&ctx).has_value());
  std::string text = log.text();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("[User] > {\"params\": [\"user\", \"***\"]}"), std::string::npos) << text;
  EXPECT_NE(text.find("[User] < {\"echo\": \"***\"}"), std::string::npos) << text;
  // The peer still got the real password.
  EXPECT_NE(peer.read_available().find("s3cret"), std::string::npos);
}

// The port comes from free_loopback_port and nothing listens on it, so connect fails with a log
// naming libcurl's reason. The stored curl_url swaps the stratum+tcp scheme for http.
TEST(TransportConnect, RefusedPortFailsWithLibcurlReason) {
  int port = vek_test::free_loopback_port();
  stratum_ctx ctx("User");
  log_capture log;
  EXPECT_FALSE(stratum_connect(&ctx, "stratum+tcp://127.0.0.1:" + std::to_string(port)));
  EXPECT_NE(log.text().find("Stratum connection failed: "), std::string::npos);
  EXPECT_EQ(ctx.curl, nullptr);
  EXPECT_EQ(ctx.curl_url, "http://127.0.0.1:" + std::to_string(port));
}

// An empty label appears as "[unknown]" in the log. There is no fixture here, so the test
// disconnects itself.
TEST(TransportConnect, SuccessLineNamesLabelAndUrl) {
  loopback_peer peer;
  stratum_ctx ctx("");
  log_capture log;
  ASSERT_TRUE(stratum_connect(&ctx, peer.url()));
  EXPECT_NE(log.text().find("[unknown] Successfully established non-TLS connection to stratum server: " +
                            peer.url()),
            std::string::npos);
  EXPECT_GE(ctx.sock, 0);
  stratum_disconnect(&ctx);
}

}  // namespace
