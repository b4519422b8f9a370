// Requests a pool sends to the miner: what is stored, what is answered, and exactly how.
#include <gtest/gtest.h>

#include "core/host_files.h"
#include "core/runtime.h"
#include "session_test_support.h"

using namespace net_test;

namespace {

// Feeds single JSON-RPC request lines to stratum_handle_method over a live loopback connection and
// checks four things: the return value, what lands in the stratum_ctx, what is logged and the
// exact bytes written back. Every test inherits connected_session, so SetUp has already connected
// the client and accepted it on the peer, and sent_lines collects whatever the client wrote within
// a 100 ms read window. A true return means the handler acted on the line, which is not the same
// as a reply being sent: show_message with a null id returns true and writes nothing. Some tests
// set globals such as settings, modes, stats_allowed or cpu_count before calling the handler.
class DispatchTest : public connected_session {};

TEST_F(DispatchTest, RepliesAreExactText) {
  // The get_algo reply names the algorithm selected here, so the index must be set before the
  // table runs.
  modes.algo_index = algo_index_hoohashv110;
  struct row {
    std::string request, reply;
  };
  // Replies are compared byte for byte, and two layouts appear. Ping replies are compact, with
  // result before error. The others use ", " separators and put error first, except the
  // unknown-method reply, which puts result false before an error object with code 38. The id is
  // echoed with its JSON type, number or string, and method names match regardless of case
  // (CLIENT.GET_ALGO).
  const std::vector<row> table = {
      {R"({"id":7,"method":"client.get_version","params":[]})",
       R"({"id": 7, "error": null, "result": "vek_gpu/1.4.13"})"},
      {R"({"id":"x7","method":"CLIENT.GET_ALGO","params":[]})",
       R"({"id": "x7", "error": null, "result": "hoohashv110"})"},
      {R"({"id":3,"method":"client.show_message","params":["hello"]})",
       R"({"id": 3, "error": null, "result": true})"},
      {R"({"id":9,"method":"mining.unheard_of","params":[]})",
       R"({"id": 9, "result": false, "error": {"code": 38, "message": "unknown method"}})"},
      {R"({"id":11,"method":"mining.ping","params":[]})", R"({"id":11,"result":"pong","error":null})"},
      {R"({"id":"p1","method":"mining.ping"})", R"({"id":"p1","result":"pong","error":null})"},
  };
  // Rows run in order on one connection. The one-line count per row relies on sent_lines returning
  // only what arrived since the previous row.
  for (const row& r : table) {
    EXPECT_TRUE(stratum_handle_method(&ctx, r.request)) << r.request;
    std::vector<std::string> sent = sent_lines();
    ASSERT_EQ(sent.size(), 1u) << r.request;
    EXPECT_EQ(sent[0], r.reply);
  }
}

// A null or absent id marks a notification, so nothing may be written back for any row. Only
// show_message still does its work and returns true; get_version, get_algo, ping, get_stats and an
// unknown method all return false.
TEST_F(DispatchTest, RequestsWithoutIdGetNoReply) {
  struct row {
    std::string request;
    bool result;
  };
  const std::vector<row> table = {
      {R"({"id":null,"method":"client.get_version","params":[]})", false},
      {R"({"method":"client.get_algo","params":[]})", false},
      {R"({"id":null,"method":"mining.ping","params":[]})", false},
      {R"({"id":null,"method":"mining.unheard_of","params":[]})", false},
      {R"({"method":"client.get_stats"})", false},
      {R"({"id":null,"method":"client.show_message","params":["hi"]})", true},
  };
  for (const row& r : table) {
    EXPECT_EQ(stratum_handle_method(&ctx, r.request), r.result) << r.request;
    EXPECT_TRUE(sent_lines().empty()) << r.request;
  }
}

// None of these lines is a request: a result with no method (a reply), a non-string method,
// unparsable text, an empty line, a top-level array, and a mining.notify whose params is an
// object. Each must return false, and none may produce output.
TEST_F(DispatchTest, RepliesAndBrokenLinesAreNotRequests) {
  const std::vector<std::string> lines = {
      R"({"id":4,"result":true,"error":null})", R"({"id":4,"method":17})", "not json", "",
      R"([1,2,3])", R"({"method":"mining.notify","params":{"a":1}})",
  };
  for (const std::string& line : lines) EXPECT_FALSE(stratum_handle_method(&ctx, line)) << line;
  EXPECT_TRUE(sent_lines().empty());
}

TEST_F(DispatchTest, ShowMessageCannotWriteControlCharactersToTheTerminal) {
  log_capture log;
  EXPECT_TRUE(stratum_handle_method(&ctx, R"({"id":null,"method":"client.show_message","params":["hi\u001b[2Jthere"]})"));
  std::string text = log.text();
  EXPECT_NE(text.find("MESSAGE FROM SERVER: hi?[2Jthere"), std::string::npos) << text;
}

// With stats_allowed false, get_stats is still handled (true) but answered with error code 1,
// "disabled", and no result member.
TEST_F(DispatchTest, StatsAreRefusedUnlessAllowed) {
  stats_allowed = false;
  EXPECT_TRUE(stratum_handle_method(&ctx, R"({"id":5,"method":"client.get_stats"})"));
  std::vector<std::string> sent = sent_lines();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"id": 5, "error": {"code": 1, "message": "disabled"}})");
}

// Host files are read from a fixture directory, and cpu_count and the algorithm are pinned, so
// that the device, vendorid and algo fields of the reply are fixed.
TEST_F(DispatchTest, StatsObjectFromCpuinfo) {
  std::string saved_root = host_root();
  set_host_root(std::string(VEK_SOURCE_DIR) + "/tests/fixtures/net/cpuinfo");
  stats_allowed = true;
  int saved_cpus = cpu_count;
  cpu_count = 12;
  modes.algo_index = algo_index_hoohashv110;
  log_capture log;
  EXPECT_TRUE(stratum_handle_method(&ctx, R"({"id":5,"method":"client.get_stats"})"));
  std::string text = log.text();
  // The globals are restored before the first ASSERT, since a failing ASSERT returns from the test
  // body and would skip these lines.
  set_host_root(saved_root);
  stats_allowed = false;
  cpu_count = saved_cpus;
  std::vector<std::string> sent = sent_lines();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& reply = sent[0];
  const std::string head =
      "{\"id\": 5, \"result\": {\"algo\": \"hoohashv110\", \"type\": \"cpu\", \"device\": "
      "\"Intel(R) Core(TM) i7-8700K CPU\", \"vendorid\": \"6:9e0a:12\", \"arch\": \"";
  // rfind(head, 0) == 0 means head is a prefix of the reply. The arch value that follows it, like
  // khashes and driver later on, is left unchecked.
  EXPECT_EQ(reply.rfind(head, 0), 0u) << reply;
  // freq is in MHz: 3700 matches the "3.70GHz" in the log line (3700 / 1000). memf and power are
  // expected to be 0.
  EXPECT_NE(reply.find(R"("freq": 3700, "memf": 0, "power": 0, "khashes": )"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("client": "vek_gpu/1.4.13", "os": "linux", "driver": ")"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"(}, "error": null})"), std::string::npos) << reply;
  EXPECT_NE(text.find("sharing CPU stats with freq 3.70GHz"), std::string::npos) << text;
}

TEST_F(DispatchTest, Difficulty) {
  settings.opt_vek = true;
  struct row {
    std::string params;
    bool stored;
    double next_diff;
  };
  const std::vector<row> table = {
      {"[1e-07]", true, 1e-7},   {"[1E-05]", true, 1e-5},  {"[0.0001]", true, 0.0001},
      {"[4]", true, 4.0},        {"[125264793862025.19]", true, 125264793862025.19},
      {"[0]", false, 125264793862025.19}, {"[\"8\"]", false, 125264793862025.19},
      {"[]", false, 125264793862025.19},  {"{}", false, 125264793862025.19},
  };
  for (const row& r : table) {
    log_capture log;
    std::string line = R"({"id":null,"method":"mining.set_difficulty","params":)" + r.params + "}";
    EXPECT_EQ(stratum_handle_method(&ctx, line), r.stored) << r.params;
    EXPECT_DOUBLE_EQ(ctx.next_diff, r.next_diff) << r.params;
    // The zero warning must appear exactly for the refused rows and never for stored ones.
    EXPECT_EQ(log.text().find("DIFFICULTY OF ZERO????") != std::string::npos, !r.stored) << r.params;
  }
  // A negative difficulty would make every hash a share: refused like zero, the last one stays.
  const auto target = ctx.vek_target;
  // Negatives log a message different from the zero case and must not touch vek_target, which is
  // snapshotted just before this loop.
  for (const char* bad : {"[-1]", "[-1e-12]", "[-2]"}) {
    log_capture log;
    EXPECT_FALSE(stratum_handle_method(&ctx, std::string(R"({"id":null,"method":"mining.set_difficulty","params":)") + bad + "}"));
    EXPECT_NE(log.text().find("Ignoring invalid pool difficulty"), std::string::npos) << bad;
    EXPECT_DOUBLE_EQ(ctx.next_diff, 125264793862025.19) << bad;
    EXPECT_EQ(ctx.vek_target, target) << bad;
  }
  // Every set_difficulty line here has a null id, so none of them, stored or refused, may produce
  // a reply.
  EXPECT_TRUE(sent_lines().empty());
}

TEST_F(DispatchTest, DifficultyOneGivesTheHoohashTarget) {
  settings.opt_vek = true;
  EXPECT_TRUE(stratum_handle_method(&ctx, R"({"id":null,"method":"mining.set_difficulty","params":[1]})"));
  // 2^224 - 1 big-endian: four zero bytes, then all ones.
  for (int i = 0; i < 4; i++) EXPECT_EQ(ctx.vek_target[i], 0);
  for (int i = 4; i < 32; i++) EXPECT_EQ(ctx.vek_target[i], 0xFF);
  // The same call must also leave sharediff positive.
  EXPECT_GT(ctx.sharediff, 0.0);
}

// Ports given as a string or a number are both accepted. Refused: port 0, a missing port, a null
// host, "33x", 70000 (above 65535), and a host containing ':' or '/'.
TEST_F(DispatchTest, ReconnectForms) {
  struct row {
    std::string params;
    bool result;
    std::string url;  // empty: unchanged
  };
  const std::vector<row> table = {
      {R"(["pool.example", "3333"])", true, "stratum+tcp://pool.example:3333"},
      {R"(["pool.example", 3333])", true, "stratum+tcp://pool.example:3333"},
      {R"(["pool.example", 0])", false, ""},
      {R"(["pool.example"])", false, ""},
      {R"([null, 3333])", false, ""},
      {R"(["pool.example", "33x"])", false, ""},
      {R"(["pool.example", 70000])", false, ""},
      {R"(["evil.example:1/x", 3333])", false, ""},
  };
  for (const row& r : table) {
    // Calling SetUp reconnects the client, because a followed redirect leaves ctx.curl null. At
    // the end of each row, close_client drops the peer's side.
    SetUp();  // a fresh connection each time
    std::string before = ctx.url;
    // A non-empty session id lets the row see whether the redirect cleared it.
    ctx.session_id = "s";
    bool result = stratum_handle_method(&ctx, R"({"id":null,"method":"client.reconnect","params":)" + r.params + "}");
    EXPECT_EQ(result, r.result) << r.params;
    EXPECT_EQ(ctx.url, r.url.empty() ? before : r.url) << r.params;
    // A followed redirect drops the connection and the session; a refused one keeps both.
    EXPECT_EQ(ctx.curl == nullptr, r.result) << r.params;
    EXPECT_EQ(ctx.session_id.empty(), r.result) << r.params;
    peer.close_client();
  }
}

// With no_redirect set, the request is still handled (true) and the would-be URL is logged, but
// url and the connection both stay as they were.
TEST_F(DispatchTest, ReconnectIsIgnoredWithNoRedirect) {
  settings.no_redirect = true;
  std::string before = ctx.url;
  log_capture log;
  EXPECT_TRUE(stratum_handle_method(&ctx, R"({"id":null,"method":"client.reconnect","params":["h.example",1]})"));
  EXPECT_NE(log.text().find("Ignoring request to reconnect to stratum+tcp://h.example:1"), std::string::npos);
  EXPECT_EQ(ctx.url, before);
  EXPECT_NE(ctx.curl, nullptr);
}

// The scheme of the current URL carries over: a tcps pool redirects to tcps, and only host and
// port are replaced.
TEST_F(DispatchTest, ReconnectFromATlsPoolStaysOnTls) {
  ctx.url = "stratum+tcps://secure.example:443";
  EXPECT_TRUE(stratum_handle_method(&ctx, R"({"id":null,"method":"client.reconnect","params":["other.example",4444]})"));
  EXPECT_EQ(ctx.url, "stratum+tcps://other.example:4444");
}

// Under opt_vek, set_extranonce without the mining. prefix stores the string as given. An extra
// jsonrpc member does no harm.
TEST_F(DispatchTest, HoosatExtranonce) {
  settings.opt_vek = true;
  log_capture log;
  EXPECT_TRUE(stratum_handle_method(&ctx, R"({"id":null,"jsonrpc":"2.0","method":"set_extranonce","params":["00"]})"));
  EXPECT_STREQ(ctx.vek_extranonce, "00");
  // Of a 40-character value, only the first 31 characters are kept.
  EXPECT_TRUE(stratum_handle_method(&ctx, R"({"id":null,"method":"set_extranonce","params":[")" + std::string(40, 'f') + R"("]})"));
  EXPECT_EQ(std::string(ctx.vek_extranonce), std::string(31, 'f'));
  // The escape sequence is stored, and the log shows its ESC as '?'.
  EXPECT_TRUE(stratum_handle_method(&ctx, R"({"id":null,"method":"set_extranonce","params":["\u001b[31mX"]})"));
  const std::string text = log.text();
  EXPECT_NE(text.find("Set Vek extranonce (User): 00"), std::string::npos);
  EXPECT_NE(text.find("Set Vek extranonce (User): ?[31mX"), std::string::npos);  // printed, not obeyed
  // Not an array: reported, then answered as an unknown method.
  log_capture log2;
  // params given as a string is logged as not an array, then answered with the unknown-method
  // error because the id is 8. The call still returns true.
  EXPECT_TRUE(stratum_handle_method(&ctx, R"({"id":8,"method":"set_extranonce","params":"00"})"));
  EXPECT_NE(log2.text().find("set_extranonce params is not an array!"), std::string::npos);
  std::vector<std::string> sent = sent_lines();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("unknown method"), std::string::npos);
}

// a3f0 decodes to the bytes a3 f0, and 6 becomes xnonce2_size.
TEST_F(DispatchTest, MiningSetExtranonce) {
  EXPECT_TRUE(stratum_handle_method(&ctx, R"({"id":null,"method":"mining.set_extranonce","params":["a3f0",6]})"));
  EXPECT_EQ(ctx.xnonce1, (std::vector<uint8_t>{0xa3, 0xf0}));
  EXPECT_EQ(ctx.xnonce2_size, 6u);
  struct row {
    std::string params;
    const char* message;
  };
  // Each bad row must return false and leave both values from the first call. The cases: a
  // non-string extranonce1; a missing or zero size (both reported as "Failed to get
  // extranonce2_size"); a size out of range (4294967300 is above 2^32 - 1 = 4294967295, and -4 is
  // negative); and an extranonce1 that is not whole hex bytes, where the odd length of a3f counts
  // too.
  for (const row& r : std::vector<row>{{R"([5,6])", "Failed to get extranonce1"},
                                       {R"(["ab"])", "Failed to get extranonce2_size"},
                                       {R"(["ab",0])", "Failed to get extranonce2_size"},
                                       {R"(["ab",4294967300])", "Failed to get valid n2size"},
                                       {R"(["ab",-4])", "Failed to get valid n2size"},
                                       // extranonce1 goes into every coinbase: whole hex bytes only
                                       {R"(["zz12",4])", "Extranonce1 is not hex: zz12"},
                                       {R"(["a3f",4])", "Extranonce1 is not hex: a3f"},
                                       {R"(["0xa3",4])", "Extranonce1 is not hex: 0xa3"},
                                       {R"(["a3\u001b[2Jf0",4])", "Extranonce1 is not hex: a3?[2Jf0"}}) {
    log_capture log;
    EXPECT_FALSE(stratum_handle_method(&ctx, R"({"id":null,"method":"mining.set_extranonce","params":)" + r.params + "}"));
    EXPECT_NE(log.text().find(r.message), std::string::npos) << r.params;
    EXPECT_EQ(ctx.xnonce2_size, 6u) << r.params;  // unchanged
    EXPECT_EQ(ctx.xnonce1, (std::vector<uint8_t>{0xa3, 0xf0})) << r.params;
  }
}

}  // namespace
