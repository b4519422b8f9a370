// The DNS resolver against dnsmasq and a scripted responder on loopback port 53.
#include <gtest/gtest.h>

#include "dns_test_support.h"
#include "net/resolver.h"
#include "net/transport.h"

using namespace net_test;

namespace {

const std::vector<std::string> records = {"--host-record=ready.test,127.0.0.2",
                                          "--host-record=pool.test,127.0.0.1",
                                          "--cname=alias.test,pool.test",
                                          "--host-record=other.test,127.9.8.7"};

// Nothing listens on port 53 of a fresh random loopback address: the query is refused at once.
std::string dead_server() { return random_loopback_address(); }

// Each test gets its own dnsmasq with these records. It also runs with VEK_DNS_FALLBACK set empty,
// which switches the fallback off (see FallbackServerAnswersWhenResolvConfCannot). Without that, a
// failing resolv.conf could still be answered by the fallback and the negative checks would mean
// nothing.
class ResolverThreaded : public testing::Test {
 protected:
  // An empty address means dnsmasq could not be started. The fatal assertion in SetUp stops the
  // test before any nameserver line is built from that address.
  void SetUp() override { ASSERT_FALSE(dns.address().empty()) << "dnsmasq did not start"; }
  dnsmasq_server dns{records};
  env_override no_fallback{"VEK_DNS_FALLBACK", ""};
};

TEST_F(ResolverThreaded, CnameFollowedByARecordGivesTheAddress) {
  resolv_conf_fixture conf("nameserver " + dns.address() + "\n");
  EXPECT_EQ(resolve_host("alias.test").value_or("none"), "127.0.0.1");
  EXPECT_EQ(resolve_host("other.test").value_or("none"), "127.9.8.7");
  // A name dnsmasq does not know yields an empty optional.
  EXPECT_FALSE(resolve_host("missing.test").has_value());
}

TEST_F(ResolverThreaded, ServerListRules) {
  struct row {
    std::string conf;
    bool found;
  };
  // found says whether pool.test resolves under that resolv.conf. Row two has the live server only
  // on the third nameserver line, so it must fail. Row five still reaches the live server because
  // the overlong entry is not counted, which leaves the live server as the second counted entry.
  const std::vector<row> table = {
      {"nameserver " + dead_server() + "\nnameserver " + dns.address() + "\n", true},
      // Only the first two name-server lines count.
      {"nameserver " + dead_server() + "\nnameserver " + dead_server() + "\nnameserver " + dns.address() + "\n",
       false},
      // Tabs and trailing text; comments and other keywords are not servers.
      {"# nameserver 1.2.3.4\nsearch example\nnameserver\t" + dns.address() + "  # local\n", true},
      // An IPv6 server gives no answer from that entry; the next one is asked.
      {"nameserver ::1\nnameserver " + dns.address() + "\n", true},
      // An overlong address is skipped without being counted.
      {"nameserver " + std::string(70, '1') + "\nnameserver " + dead_server() + "\nnameserver " +
           dns.address() + "\n",
       true},
  };
  // Each row builds its own resolv_conf_fixture in the loop body, and streaming the conf text
  // names the failing row.
  for (const row& r : table) {
    resolv_conf_fixture conf(r.conf);
    EXPECT_EQ(resolve_host("pool.test").has_value(), r.found) << r.conf;
  }
}

// With no resolv.conf, only the fallback can answer. The inner env_override points it at dnsmasq;
// when that scope ends, the fixture's empty value is in force again, so the same lookup then
// fails.
TEST_F(ResolverThreaded, FallbackServerAnswersWhenResolvConfCannot) {
  resolv_conf_fixture conf("");  // no resolv.conf at all
  {
    env_override fallback("VEK_DNS_FALLBACK", dns.address().c_str());
    EXPECT_EQ(resolve_host("pool.test").value_or("none"), "127.0.0.1");
  }
  EXPECT_FALSE(resolve_host("pool.test").has_value());  // fallback switched off
}

// Literals and localhost names, in any case and also as a suffix, are answered without DNS. The
// log checks show no such query reached dnsmasq, and the last check shows the log does hold
// queries, so the two absence checks are not vacuous.
TEST_F(ResolverThreaded, Ipv4LiteralIsNotSentToDns) {
  resolv_conf_fixture conf("nameserver " + dns.address() + "\n");
  EXPECT_EQ(resolve_host("10.20.30.40").value_or("none"), "10.20.30.40");
  EXPECT_EQ(resolve_host("localhost").value_or("none"), "127.0.0.1");
  EXPECT_EQ(resolve_host("pool.LOCALHOST").value_or("none"), "127.0.0.1");
  EXPECT_EQ(dns.log().find("10.20.30.40"), std::string::npos) << dns.log();
  EXPECT_EQ(dns.log().find("ocalhost"), std::string::npos) << dns.log();
  EXPECT_NE(dns.log().find("ready.test"), std::string::npos);  // the log does record queries
}

// pool.test exists only in dnsmasq, so reaching the peer proves the connect resolved through it.
// The context keeps the URL as given, and the curl URL keeps the host name with an http scheme
// rather than the resolved address.
TEST_F(ResolverThreaded, ConnectGoesToTheResolvedAddressAndKeepsTheName) {
  resolv_conf_fixture conf("nameserver " + dns.address() + "\n");
  loopback_peer peer;  // on 127.0.0.1, which pool.test resolves to only through dnsmasq
  stratum_ctx ctx("User");
  std::string url = "stratum+tcp://pool.test:" + std::to_string(peer.port());
  ASSERT_TRUE(stratum_connect(&ctx, url));
  EXPECT_TRUE(peer.accept_client());
  EXPECT_EQ(ctx.url, url);
  EXPECT_EQ(ctx.curl_url, "http://pool.test:" + std::to_string(peer.port()));
  stratum_disconnect(&ctx);
}

// This test is outside the fixture, so it clears the fallback itself. With the only server dead,
// the lookup must fail and report the receive failure on stderr.
TEST(ResolverFailures, UnreachableServerGivesNothing) {
  env_override no_fallback("VEK_DNS_FALLBACK", "");
  resolv_conf_fixture conf("nameserver " + dead_server() + "\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(resolve_host("pool.test").has_value());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("recvfrom() timed out or failed"), std::string::npos);
}

// With the variable unset, a default fallback exists and contains no "127." text; once the
// variable is set, its value is used as given.
TEST(ResolverFailures, DefaultFallbackIsAPublicResolverUnlessOverridden) {
  {
    env_override unset("VEK_DNS_FALLBACK", nullptr);
    ASSERT_TRUE(dns_fallback_server().has_value());
    EXPECT_EQ(dns_fallback_server()->find("127."), std::string::npos);
  }
  env_override set("VEK_DNS_FALLBACK", "127.1.2.3");
  EXPECT_EQ(dns_fallback_server().value_or(""), "127.1.2.3");
}

// Each test scripts the replies of a responder whose address is passed straight to
// dns_lookup_with_server, without resolv.conf.
class ScriptedDnsThreaded : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server.address().empty()); }
  scripted_dns server;
};

TEST_F(ScriptedDnsThreaded, AnswersWithAnotherIdAreIgnored) {
  server.serve([](const datagram& q) {
    return std::vector<datagram>{dns_reply(q, 1, a_record(6, 6, 6, 6), 1),
                                 dns_reply(q, 1, a_record(127, 0, 0, 5))};
  });
  EXPECT_EQ(dns_lookup_with_server("pool.test", server.address()).value_or("none"), "127.0.0.5");
}

TEST_F(ScriptedDnsThreaded, AnswersFromAnotherPortAreIgnored) {
  server.serve([](const datagram& q) { return std::vector<datagram>{dns_reply(q, 1, a_record(127, 0, 0, 5))}; },
               [](const datagram& q) { return std::vector<datagram>{dns_reply(q, 1, a_record(6, 6, 6, 6))}; });
  EXPECT_EQ(dns_lookup_with_server("pool.test", server.address()).value_or("none"), "127.0.0.5");
}

TEST_F(ScriptedDnsThreaded, QueryIdIsNotTheProcessId) {
  uint16_t first_id = 0;
  datagram question;
  server.serve([&](const datagram& q) {
    // The id is the query's first two bytes in network order, so bytes 0x12 0x34 give 0x1234.
    first_id = static_cast<uint16_t>((q[0] << 8) | q[1]);
    question = q;
    return std::vector<datagram>{dns_reply(q, 1, a_record(127, 0, 0, 5))};
  });
  ASSERT_TRUE(dns_lookup_with_server("pool.test", server.address()).has_value());
  // join waits for the responder thread, so first_id and question, written in its handler, are
  // complete before they are read.
  server.join();
  EXPECT_NE(first_id, static_cast<uint16_t>(getpid()));
  // Recursion desired, one question: the name as labels, type A, class IN.
  const datagram expected = {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'p', 'o', 'o', 'l', 4, 't', 'e', 's', 't', 0,
                             0, 1, 0, 1};
  // The first two bytes are the id, which varies from query to query, so only the rest is
  // compared.
  EXPECT_EQ(datagram(question.begin() + 2, question.end()), expected);
}

TEST_F(ScriptedDnsThreaded, MalformedAnswersGiveNothing) {
  // Fed one at a time, each case needs its own query; the responder serves one query per run.
  struct row {
    const char* what;
    std::function<datagram(const datagram&)> reply;
    const char* message;
  };
  // An empty message makes the output check pass for any output, since find of an empty string
  // returns 0. Those rows check only that the lookup fails and sends one query.
  const std::vector<row> table = {
      {"record header cut", [](const datagram& q) { return dns_reply(q, 1, {0xC0, 0x0C, 0, 1, 0, 1}); },
       "DNS response too short for RR header"},
      {"data runs past the end",
       [](const datagram& q) { return dns_reply(q, 1, {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2}); },
       "DNS response truncated or invalid"},
      {"answer count without answers", [](const datagram& q) { return dns_reply(q, 65535, {}); }, ""},
      {"only a CNAME",
       [](const datagram& q) {
         return dns_reply(q, 1, {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C});
       },
       ""},
      {"label running off the end", [](const datagram& q) { return dns_reply(q, 1, {60, 'a', 'b'}); }, ""},
  };
  for (const row& r : table) {
    scripted_dns one;
    ASSERT_FALSE(one.address().empty());
    one.serve([&](const datagram& q) { return std::vector<datagram>{r.reply(q)}; });
    // The resolver's parse errors are expected on stdout, so stdout is captured per row.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dns_lookup_with_server("pool.test", one.address()).has_value()) << r.what;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(r.message), std::string::npos) << r.what << ": " << out;
    // Exactly one query reached the responder: a malformed answer is not retried.
    EXPECT_EQ(one.queries(), 1) << r.what;
  }
}

TEST_F(ScriptedDnsThreaded, SecondAnswerIsUsedWhenTheFirstIsNotAnARecord) {
  server.serve([](const datagram& q) {
    datagram records = {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 4, 'p', 'o', 'o', 'l', 0};  // CNAME
    datagram a = {4, 'p', 'o', 'o', 'l', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 8};      // full name
    records.insert(records.end(), a.begin(), a.end());
    return std::vector<datagram>{dns_reply(q, 2, records)};
  });
  EXPECT_EQ(dns_lookup_with_server("alias.test", server.address()).value_or("none"), "127.0.0.8");
}

}  // namespace
