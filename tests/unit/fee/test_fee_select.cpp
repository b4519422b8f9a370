// Fee pool selection pieces: the candidate list, the ranking, the HTTPS download and the latency
// probe.
#include <gtest/gtest.h>

#include "fee/fee_select.h"
#include "fee/fee_threads.h"
#include "https_list_server.h"
#include "loopback_listener.h"

namespace {

TEST(FeeCandidateList, KeepsEntriesTrimmed) {
  const std::string body =
      "# fee pools\r\n"
      "stratum+tcps://a.example:5554\r\n"
      "\r\n"
      "   \t\n"
      "  stratum+tcp://b.example:5555\n"
      "\t# indented comment\n"
      "\tstratum+tcps://[::1]:5554\n"
      "stratum+tcp://c.example:1";
  const std::vector<std::string> expected = {
      "stratum+tcps://a.example:5554", "stratum+tcp://b.example:5555", "stratum+tcps://[::1]:5554",
      "stratum+tcp://c.example:1"};
  EXPECT_EQ(parse_candidate_list(body), expected);
  EXPECT_TRUE(parse_candidate_list("").empty());
  EXPECT_TRUE(parse_candidate_list("# only\n\n#comments\n").empty());
}

TEST(FeeCandidateRanking, Table) {
  struct row {
    std::vector<int> latency;
    std::vector<bool> good;
    int expected;
  } rows[] =
      {
          {{30, 10, 20}, {true, true, true}, 1},
          {{30, 10, 20}, {true, false, true}, 2},  // the fastest failed subscribe
          {{30, -1, 20}, {true, true, true}, 1},   // unmeasured (IPv6) ranks first
          {{10, 10}, {true, true}, 0},             // ties keep the earlier
          {{-1, -1}, {true, true}, 0},
          {{5, 6}, {false, false}, -1},
          {{}, {}, -1},
          {{1000000, 999999}, {true, true}, 1},  // the start value itself never wins
      };
  for (const row& r : rows) EXPECT_EQ(pick_best_candidate(r.latency, r.good), r.expected);
}

TEST(FeeLatencyThreaded, MeasuresAConnectOrReportsFailure) {
  vek_test::loopback_listener listener(0, 4);
  ASSERT_TRUE(listener.listening());
  int port = listener.port();
  int ms = measure_connect_latency("127.0.0.1", port);
  EXPECT_GE(ms, 0);
  listener.close();
  EXPECT_EQ(measure_connect_latency("127.0.0.1", vek_test::free_loopback_port()), -1);
  EXPECT_EQ(measure_connect_latency("not-an-address", port), -1);
}

TEST(FeeListDownloadThreaded, VerifiesTheServerAndReadsTheList) {
  vek_test::https_list_server server;
  const std::string list = "# test\nstratum+tcp://127.0.0.1:1\n";
  ASSERT_TRUE(server.start({{"strata.txt", list}}));
  // Trusted through the CA file given for the download.
  std::optional<std::string> body =
      fetch_candidate_list(server.base_url() + "/strata.txt", server.ca_file(), "");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, list);
  // The system store does not know the test CA: refused.
  EXPECT_FALSE(fetch_candidate_list(server.base_url() + "/strata.txt", "", "").has_value());
  // A pinned name resolves to the pinned address and is checked against the certificate's name.
  std::string pin = "localhost:" + std::to_string(server.port()) + ":127.0.0.1";
  body = fetch_candidate_list("https://localhost:" + std::to_string(server.port()) + "/strata.txt",
                              server.ca_file(), pin);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, list);
}

TEST(FeeListDownloadThreaded, RefusesPlainHttpAndOversizedLists) {
  vek_test::https_list_server server;
  ASSERT_TRUE(server.start({{"big.txt", std::string(70 * 1024, 'x')}}));
  EXPECT_FALSE(
      fetch_candidate_list(server.base_url() + "/big.txt", server.ca_file(), "").has_value());
  EXPECT_FALSE(
      fetch_candidate_list("http://127.0.0.1:" + std::to_string(server.port()) + "/big.txt",
                           server.ca_file(), "")
          .has_value());
}

}  // namespace
