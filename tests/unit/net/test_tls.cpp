// TLS connections against `openssl s_server` with certificates made at test time: trust decisions,
// data both ways, and a reader with two senders sharing one session.
#include <gtest/gtest.h>

#include <thread>

#include "net/tls.h"
#include "net/transport.h"
#include "tls_test_support.h"

using namespace net_test;

namespace {

// Fixture shared by the TLS tests. One test_pki is built for the whole suite, and every test reads
// certificate paths and X509 objects from it. Each test gets its own settings_guard and a fresh
// stratum_ctx labelled "User".
class TlsThreaded : public testing::Test {
 protected:
  // The PKI is created once, before the first test in the suite, and deleted after the last one.
  // The pointer is reset to nullptr so nothing can reach the freed object.
  static void SetUpTestSuite() { pki = new test_pki(); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  // stratum_recv_timeout_seconds is a shared variable that tests below raise to 10 or 20 seconds,
  // so it goes back to 60 here. Disconnecting again is expected even when the test already
  // disconnected.
  void TearDown() override {
    stratum_disconnect(&ctx);
    stratum_recv_timeout_seconds = 60;
  }
  static test_pki* pki;
  settings_guard restore;
  stratum_ctx ctx{"User"};
};
test_pki* TlsThreaded::pki = nullptr;

// Each row sets all three trust options, starts its own server presenting one certificate, and
// checks two things: the connect result and a phrase in the captured log.
TEST_F(TlsThreaded, TrustDecisions) {
  struct row {
    const char* what;
    std::string served;           // certificate file the server presents
    X509* served_cert;
    std::string host;             // host in the URL
    std::string cert_file;        // --cert
    std::string fingerprint;      // --tls-fingerprint
    bool no_verify;               // --no-tls-verify
    bool accepted;
    const char* message;          // expected in the log
  };
  // The fingerprints of two certificates. The pinned and mismatched rows use them as
  // --tls-fingerprint values.
  std::string good_print = fingerprint(pki->good.get());
  std::string self_print = fingerprint(pki->self_signed.get());
  // Rewrites the self-signed fingerprint as uppercase pairs joined by colons, e.g. "ab12cd"
  // becomes "AB:12:CD". The pinned row then checks that this notation is accepted too. The loop
  // reads two characters per step, so it assumes an even length.
  std::string upper_colons;
  for (size_t i = 0; i < self_print.size(); i += 2)
    upper_colons += (i ? ":" : "") + std::string{static_cast<char>(toupper(self_print[i])),
                                                 static_cast<char>(toupper(self_print[i + 1]))};
  const std::vector<row> table = {
      {"CA-signed, CA unknown", pki->path("good.pem"), pki->good.get(), "127.0.0.1", "", "", false, false,
       "could not be verified"},
      {"CA-signed, CA given with --cert", pki->path("good.pem"), pki->good.get(), "127.0.0.1",
       pki->path("ca.pem"), "", false, true, "Successfully established TLS connection"},
      {"name checked through SNI host", pki->path("named.pem"), pki->named.get(), "localhost",
       pki->path("ca.pem"), "", false, true, "Successfully established TLS connection"},
      {"self-signed, untrusted", pki->path("self.pem"), pki->self_signed.get(), "127.0.0.1", "", "", false,
       false, "--tls-fingerprint="},
      {"self-signed, pinned", pki->path("self.pem"), pki->self_signed.get(), "127.0.0.1", "", upper_colons,
       false, true, "Successfully established TLS connection"},
      {"self-signed, other pin", pki->path("self.pem"), pki->self_signed.get(), "127.0.0.1", "", good_print,
       false, false, "does not match --tls-fingerprint"},
      {"self-signed, verification off", pki->path("self.pem"), pki->self_signed.get(), "127.0.0.1", "", "",
       true, true, "is NOT verified"},
      {"expired, CA given", pki->path("expired.pem"), pki->expired.get(), "127.0.0.1", pki->path("ca.pem"),
       "", false, false, "certificate has expired"},
      {"name mismatch, CA given", pki->path("wrong.pem"), pki->wrong_name.get(), "127.0.0.1",
       pki->path("ca.pem"), "", false, false, "could not be verified"},
  };
  for (const row& r : table) {
    settings.cert_file = r.cert_file;
    settings.tls_fingerprint = r.fingerprint;
    settings.no_tls_verify = r.no_verify;
    // A new server per row gives each row its own port and served certificate, so no TLS state
    // carries over between rows.
    tls_echo_server server(r.served, pki->path("key.pem"));
    ASSERT_GT(server.port(), 0) << r.what;
    log_capture log;
    bool connected = stratum_connect(&ctx, server.url(r.host));
    // The log is read right after connect, so the expected phrase must come from the handshake or
    // the trust decision.
    std::string text = log.text();
    EXPECT_EQ(connected, r.accepted) << r.what << "\n" << text;
    EXPECT_NE(text.find(r.message), std::string::npos) << r.what << "\n" << text;
    // A refused connection must leave no handle behind: ctx.curl is null and a later send fails
    // rather than writing to a half-open session.
    if (!r.accepted) {
      // The refusal names the certificate so the user can decide to trust it.
      EXPECT_NE(text.find(fingerprint(r.served_cert)), std::string::npos) << r.what << "\n" << text;
      EXPECT_EQ(ctx.curl, nullptr) << r.what;
      EXPECT_FALSE(stratum_send_line(&ctx, "{}")) << r.what;
    } else {
      ASSERT_TRUE(stratum_send_line(&ctx, "{\"id\": 1}")) << r.what;
      // The echo server sends each line back reversed, so `{"id": 1}` comes back as `}1 :"di"{`.
      EXPECT_EQ(stratum_recv_line(&ctx).value_or("<none>"), "}1 :\"di\"{") << r.what;
    }
    // ctx is reused by the next row, so it must be disconnected before the options change again.
    stratum_disconnect(&ctx);
  }
}

// A --cert path that does not exist makes connect fail with its own message, separate from the
// verification failures in the table.
TEST_F(TlsThreaded, MissingCertFileIsAClearError) {
  settings.cert_file = pki->path("does-not-exist.pem");
  tls_echo_server server(pki->path("good.pem"), pki->path("key.pem"));
  log_capture log;
  EXPECT_FALSE(stratum_connect(&ctx, server.url()));
  EXPECT_NE(log.text().find("Cannot load the trusted certificate file"), std::string::npos);
}

// The reader blocks in stratum_recv_line with a 10-second timeout. The 200 ms sleep makes it
// likely that the reader is already waiting when the send starts.
TEST_F(TlsThreaded, WaitingReaderDoesNotHoldUpASender) {
  settings.cert_file = pki->path("ca.pem");
  tls_echo_server server(pki->path("good.pem"), pki->path("key.pem"));
  ASSERT_TRUE(stratum_connect(&ctx, server.url()));
  stratum_recv_timeout_seconds = 10;
  std::optional<std::string> got;
  // got is written only by the reader thread and read only after join, so the two threads never
  // touch it at the same time.
  std::thread reader([&] { got = stratum_recv_line(&ctx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reader is waiting for data now
  EXPECT_TRUE(stratum_send_line(&ctx, "ping"));
  reader.join();
  // Had the send waited behind the read, the reader would have timed out with nothing.
  EXPECT_EQ(got.value_or("<none>"), "gnip");
}

// Two sender threads share one session with one reader: 150 lines each, 300 echoes expected.
TEST_F(TlsThreaded, OneReaderAndTwoSendersShareTheSession) {
  settings.cert_file = pki->path("ca.pem");
  tls_echo_server server(pki->path("good.pem"), pki->path("key.pem"));
  ASSERT_TRUE(stratum_connect(&ctx, server.url()));
  stratum_recv_timeout_seconds = 20;
  constexpr int per_sender = 150;
  // For example, line_of('a', 3) gives "a-3-payload".
  auto line_of = [](char sender, int i) { return std::string(1, sender) + "-" + std::to_string(i) + "-payload"; };
  std::vector<std::string> received;
  std::thread reader([&] {
    for (int i = 0; i < 2 * per_sender; i++) {
      std::optional<std::string> line = stratum_recv_line(&ctx);
      // Stopping on a timeout or error lets join return; the size assertion below then reports the
      // shortfall.
      if (!line) break;
      // Reversing the echoed line restores the text that was sent.
      received.push_back(std::string(line->rbegin(), line->rend()));
    }
  });
  auto sender = [&](char who) {
    for (int i = 0; i < per_sender; i++) {
      if (!stratum_send_line(&ctx, line_of(who, i))) break;
      // Yielding every 16th line gives the other sender a chance to interleave.
      if (i % 16 == 0) std::this_thread::yield();
    }
  };
  std::thread first(sender, 'a'), second(sender, 'b');
  first.join();
  second.join();
  reader.join();
  ASSERT_EQ(received.size(), static_cast<size_t>(2 * per_sender));
  // Every line arrives whole, and each sender's lines keep their order.
  int next_a = 0, next_b = 0;
  // The first character tells the senders apart. Only each sender's own order is checked, not how
  // the two sequences interleave.
  for (const std::string& line : received) {
    if (line[0] == 'a') EXPECT_EQ(line, line_of('a', next_a++));
    else EXPECT_EQ(line, line_of('b', next_b++));
  }
  EXPECT_EQ(next_a, per_sender);
  EXPECT_EQ(next_b, per_sender);
}

// Colons and spaces are removed and letters are lowercased, so all three user spellings normalise
// to "abcd0f".
TEST(TlsFingerprint, UserFormsNormalise) {
  EXPECT_EQ(tls_normalise_fingerprint("AB:cd:0F"), "abcd0f");
  EXPECT_EQ(tls_normalise_fingerprint("ab cd 0f"), "abcd0f");
  EXPECT_EQ(tls_normalise_fingerprint("abcd0f"), "abcd0f");
}

}  // namespace
