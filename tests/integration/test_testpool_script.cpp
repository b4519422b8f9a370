// The test pool's scripted misbehaviour, from options and from the control file, seen from a client.
#include <gtest/gtest.h>

#include "test_pool.h"
#include "test_testpool_client.h"

using namespace pool_test;

namespace {

void handshake(line_client& client) {
  ASSERT_TRUE(client.send_line("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"vek_gpu/1.4.13\"]}"));
  ASSERT_TRUE(client.send_line("{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"hoosat:qqtest.w\",\"x\"]}"));
}

bool connect_refused(int port) {
  line_client probe;
  return !probe.connect_to(port);
}

}  // namespace

TEST(TestPoolScript, GarbageOversizedReconnectAndDropFollowTheJobCount) {
  vek_test::test_pool pool;
  ASSERT_TRUE(pool.start({"--job-interval-ms", "50", "--garbage-after-jobs", "1", "--oversized-after-jobs", "2",
                          "--oversized-bytes", "30000", "--reconnect-after-jobs", "3", "--reconnect-to",
                          "127.0.0.1:4444", "--set-extranonce-after-jobs", "3", "--new-extranonce", "beef",
                          "--drop-after-jobs", "4"}));
  line_client client;
  ASSERT_TRUE(client.connect_to(pool.port()));
  handshake(client);
  std::vector<std::string> seen;
  ASSERT_TRUE(client.closed_within(5000ms, &seen));
  // After the subscribe and authorize answers and the difficulty: job, garbage, job, filler, job,
  // reconnect, extranonce, job, then the line drops.
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_NE(seen[3].find("\"params\":[\"1\","), std::string::npos);
  EXPECT_EQ(seen[4].find('{'), 0u);
  EXPECT_NE(seen[4].find("garbage"), std::string::npos);
  EXPECT_NE(seen[5].find("\"params\":[\"2\","), std::string::npos);
  EXPECT_EQ(seen[6].size(), 30000u);
  EXPECT_EQ(seen[8], "{\"id\":null,\"method\":\"client.reconnect\",\"params\":[\"127.0.0.1\",4444,0]}");
  EXPECT_EQ(seen[9], "{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"set_extranonce\",\"params\":[\"beef\"]}");
  EXPECT_NE(seen[10].find("\"params\":[\"4\","), std::string::npos);
  EXPECT_EQ(pool.record_with({"\"event\":\"close\"", "scripted drop after jobs"}).size(), 1u);
}

TEST(TestPoolScript, SplitLinesArriveInTwoPieces) {
  vek_test::test_pool pool;
  ASSERT_TRUE(pool.start({"--split-lines", "150"}));
  line_client client;
  ASSERT_TRUE(client.connect_to(pool.port()));
  ASSERT_TRUE(client.send_line("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[]}"));
  auto first = client.read_chunk(3000ms);
  ASSERT_TRUE(first && !first->empty());
  EXPECT_EQ(first->find('\n'), std::string::npos) << *first;
  client.inbox() = *first;
  EXPECT_EQ(client.read_line(), "{\"id\":1,\"result\":[true,\"EthereumStratum/1.0.0\"],\"error\":null}");
}

TEST(TestPoolScript, SilentPoolStopsSendingAndAnswering) {
  vek_test::test_pool pool;
  ASSERT_TRUE(pool.start({"--job-interval-ms", "50", "--silent-after-jobs", "1"}));
  line_client client;
  ASSERT_TRUE(client.connect_to(pool.port()));
  handshake(client);
  EXPECT_TRUE(client.read_line_with("mining.notify"));
  client.send_line("{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"w\",\"1\",\"00\",\"00\"]}");
  EXPECT_FALSE(client.read_line(500ms));
  // The submit was still received and recorded.
  EXPECT_EQ(pool.record_with({"\"dir\":\"in\"", "mining.submit"}).size(), 1u);
  // Told to talk again, jobs resume.
  ASSERT_TRUE(pool.control("talk"));
  EXPECT_TRUE(client.read_line_with("mining.notify"));
}

TEST(TestPoolScript, StrictLinesCloseOnALineSentInPieces) {
  vek_test::test_pool pool;
  ASSERT_TRUE(pool.start({"--strict-lines"}));
  line_client client;
  ASSERT_TRUE(client.connect_to(pool.port()));
  client.send_raw("{\"id\":1,\"method\":\"mining.");
  std::this_thread::sleep_for(100ms);
  client.send_raw("subscribe\",\"params\":[]}\n");
  std::vector<std::string> seen;
  EXPECT_TRUE(client.closed_within(3000ms, &seen));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(pool.record_with({"\"dir\":\"in\"", "\"reads\":2"}).size(), 1u);
}

TEST(TestPoolScript, ControlFileRejectsRefusesAndEnds) {
  vek_test::test_pool pool;
  ASSERT_TRUE(pool.start({"--job-interval-ms", "5000"}));
  line_client client;
  ASSERT_TRUE(client.connect_to(pool.port()));
  handshake(client);
  ASSERT_TRUE(client.read_line_with("mining.notify"));

  ASSERT_TRUE(pool.control("reject 23 Nope, try later"));
  client.send_line("{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"w\",\"1\",\"00\",\"00\"]}");
  EXPECT_EQ(client.read_line_with("\"id\":4,"), "{\"id\":4,\"result\":false,\"error\":[23,\"Nope, try later\",null]}");
  ASSERT_TRUE(pool.control("accept"));
  client.send_line("{\"id\":5,\"method\":\"mining.submit\",\"params\":[\"w\",\"77\",\"00\",\"00\"]}");
  EXPECT_EQ(client.read_line_with("\"id\":5,"), "{\"id\":5,\"result\":false,\"error\":[21,\"Job not found\",null]}");

  ASSERT_TRUE(pool.control("difficulty 2"));
  ASSERT_TRUE(pool.control("job"));
  EXPECT_EQ(client.read_line(),
            "{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[2]}");
  EXPECT_TRUE(client.read_line_with("\"params\":[\"2\","));

  ASSERT_TRUE(pool.control("mining-set-extranonce 0a0b 3"));
  EXPECT_EQ(client.read_line(),
            "{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"mining.set_extranonce\",\"params\":[\"0a0b\",3]}");

  ASSERT_TRUE(pool.control("stop-listening"));
  EXPECT_TRUE(connect_refused(pool.port()));
  ASSERT_TRUE(pool.control("listen"));
  line_client again;
  EXPECT_TRUE(again.connect_to(pool.port()));

  ASSERT_TRUE(pool.control("drop"));
  EXPECT_TRUE(client.closed_within(3000ms));
  ASSERT_TRUE(pool.control("exit 7"));
  ASSERT_TRUE(pool.process().wait_exit(5000ms));
  EXPECT_EQ(pool.process().exit_code(), 7);
}

TEST(TestPoolScript, StopsListeningAfterTheFirstConnection) {
  vek_test::test_pool pool;
  ASSERT_TRUE(pool.start({"--stop-listening-after-connections", "1"}));
  line_client first;
  ASSERT_TRUE(first.connect_to(pool.port()));
  handshake(first);
  EXPECT_TRUE(first.read_line_with("mining.notify"));
  EXPECT_TRUE(connect_refused(pool.port()));
}

TEST(TestPoolScript, HelpListsTheOptionsAndBadOptionsFail) {
  std::string out;
  EXPECT_EQ(vek_test::run_to_exit(vek_test::binary_path("vek_testpool"), {"--help"}, 5000ms, &out), 0);
  for (const char* option : {"--dialect", "--tls-cert", "--record", "--split-lines", "--reject-all", "reconnect HOST:PORT"})
    EXPECT_NE(out.find(option), std::string::npos) << option;
  EXPECT_EQ(vek_test::run_to_exit(vek_test::binary_path("vek_testpool"), {"--dialect", "bogus"}, 5000ms, &out), 2);
  EXPECT_EQ(vek_test::run_to_exit(vek_test::binary_path("vek_testpool"), {"--tls-cert", "/nonexistent"}, 5000ms, &out), 2);
  EXPECT_EQ(vek_test::run_to_exit(vek_test::binary_path("vek_testpool"),
                                  {"--tls-cert", "/nonexistent", "--tls-key", "/nonexistent"}, 5000ms, &out),
            1);
}
