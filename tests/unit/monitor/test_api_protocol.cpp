// The API's pure pieces: request parsing, WebSocket framing, allowed addresses, reply records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/api_access.h"
#include "monitor/api_replies.h"
#include "monitor/api_request.h"

namespace {

api_request parse(const std::string& text) { return parse_api_request(text.data(), text.size()); }

TEST(ApiRequest, RawAndHttpForms) {
  struct row {
    std::string text, command, parameter, key;
  };
  const std::vector<row> rows = {
      {"summary", "summary", "", ""},
      {"summary\r\n", "summary", "", ""},
      {"summary\r", "summary\r", "", ""},  // only a CR before the LF goes
      {"seturl|stratum+tcp://pool.example:3333|", "seturl", "stratum+tcp://pool.example:3333", ""},
      {"threads|", "threads", "", ""},
      {"GET /summary HTTP/1.1\r\nHost: x\r\n\r\n", "summary", "", ""},
      {"GET /threads HTTP/1.1\r\nSec-WebSocket-Key:   dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "threads",
       "", "dGhlIHNhbXBsZSBub25jZQ=="},
      // A URL in the path is cut at its second slash: only the scheme and its colon remain.
      {"GET /seturl/stratum+tcp://pool.example:3333 HTTP/1.1\r\n\r\n", "seturl",
       "stratum+tcp:", ""},
      {"GET /help", "GET /help", "", ""},  // five characters or fewer after "GET /": not HTTP
      {"GET /summary HTTP/1.1\r\nSec-WebSocket-Ke", "summary", "", ""},  // half-sent upgrade
      {std::string("sum\0mary", 8), "sum", "", ""},
  };
  for (const row& r : rows) {
    api_request request = parse(r.text);
    EXPECT_EQ(request.command, r.command) << r.text;
    EXPECT_EQ(request.parameter, r.parameter) << r.text;
    EXPECT_EQ(request.websocket_key, r.key) << r.text;
  }
}

TEST(ApiRequest, OnlyTheFirstKilobyteCounts) {
  std::string text = "summary" + std::string(2000, 'x');
  api_request request = parse(text);
  EXPECT_EQ(request.command.size(), api_request_max);
}

TEST(ApiWebSocket, AcceptValueOfTheRfcSample) {
  EXPECT_EQ(websocket_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(ApiWebSocket, FrameLengthForms) {
  const std::string header_end = "Sec-WebSocket-Protocol: text\r\n\r\n";
  struct row {
    size_t text_length;
    std::vector<unsigned char> length_bytes;
  };
  const row rows[] = {
      {124, {125}},
      {125, {126, 0x00, 126}},
      {65534, {126, 0xFF, 0xFF}},
      {65535, {127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const row& r : rows) {
    std::string text(r.text_length, 'a');
    std::string out = websocket_reply("key", text);
    size_t frame = out.find(header_end);
    ASSERT_NE(frame, std::string::npos);
    frame += header_end.size();
    EXPECT_EQ(static_cast<unsigned char>(out[frame]), 0x81);
    for (size_t i = 0; i < r.length_bytes.size(); i++)
      EXPECT_EQ(static_cast<unsigned char>(out[frame + 1 + i]), r.length_bytes[i]) << r.text_length;
    size_t payload_at = frame + 1 + r.length_bytes.size();
    EXPECT_EQ(out.size() - payload_at, r.text_length + 1);
    EXPECT_EQ(out.back(), '\0');
  }
  std::string out = websocket_reply("dGhlIHNhbXBsZSBub25jZQ==", "x|");
  EXPECT_EQ(
      out.substr(0, out.find(header_end) + header_end.size()),
      "HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: text\r\n\r\n");
  EXPECT_EQ(raw_reply(""), std::string(1, '\0'));
}

uint32_t ip(int a, int b, int c, int d) {
  return (static_cast<uint32_t>(a) << 24) | (b << 16) | (c << 8) | d;
}

TEST(ApiAccess, AllowedAddressTable) {
  struct row {
    const char* text;
    uint32_t client;
    bool allowed;
  };
  const row rows[] = {
      {"127.0.0.1", ip(127, 0, 0, 1), true},
      {"127.0.0.1", ip(127, 0, 0, 2), false},
      {"127.0.0.1", ip(10, 0, 0, 1), false},
      {"0.0.0.0", ip(203, 0, 113, 9), true},
      {"W:0.0.0.0", ip(8, 8, 4, 4), true},
      {"192.168.1.0/24", ip(192, 168, 1, 0), true},
      {"192.168.1.0/24", ip(192, 168, 1, 255), true},
      {"192.168.1.0/24", ip(192, 168, 2, 1), false},
      {"192.168.1.77/24", ip(192, 168, 1, 3), true},  // stored masked
      {"192.168.1.7/40", ip(192, 168, 1, 7), false},  // dropped
      {"192.168.1.7/0", ip(192, 168, 1, 7), false},   // dropped
      {"10.1/16", ip(10, 1, 200, 3), true},           // missing octets are 0
      {"10.0.0.256", ip(10, 0, 1, 0), false},         // dropped
      {"abc", ip(0, 0, 0, 0), false},
      {" 10.0.0.5 ,\t127.0.0.1", ip(127, 0, 0, 1), true},
      {" 10.0.0.5 ,\t127.0.0.1", ip(10, 0, 0, 5), true},
      {"10.0.0.5,bogus,127.0.0.1/33", ip(127, 0, 0, 1), false},
      {"", ip(127, 0, 0, 1), false},
  };
  for (const row& r : rows)
    EXPECT_EQ(api_client_allowed(parse_api_allow_list(r.text), r.client), r.allowed)
        << r.text << " client " << r.client;
}

TEST(ApiAccess, BindAddressIsTheSingleHostOrEveryInterface) {
  struct row {
    const char* text;
    const char* bind;
  };
  const row rows[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"127.0.0.1,192.168.1.0/24", "0.0.0.0"},
      {"192.168.1.0/24", "0.0.0.0"},
      {"10.2", "10.2.0.0"},
      {"127.0.0.1,nonsense", "127.0.0.1"},  // the invalid element is gone, one host remains
      {"192.168.1.7/40", ""},
  };
  for (const row& r : rows) EXPECT_EQ(api_bind_address(r.text), r.bind) << r.text;
}

api_summary_values sample_summary() {
  api_summary_values v;
  v.algo = "hoohashv110";
  v.cpus = 8;
  v.khs = 123.456;
  v.gpus = 0;
  v.gacc = 10;
  v.grej = 2;
  v.solv = 10;
  v.acc = 10;
  v.rej = 2;
  v.uptime = 300;
  v.accmn = api_accepted_per_minute(v.acc, v.uptime);
  v.diff = 0.5;
  v.temp = 61.25;
  v.freq = 3400000;
  v.ts = 1700000000;
  return v;
}

TEST(ApiReplies, SummaryRecord) {
  api_reply_buffer out;
  out.clear();
  api_reply_summary(out, sample_summary());
  EXPECT_STREQ(
      out.text(),
      "NAME=vek_gpu;VER=1.4.13;API=1.1;ALGO=hoohashv110;CPUS=8;KHS=123.46;GPUS=0;GKHS=0.00;"
      "GSOLV=0;GACC=10;GREJ=2;SOLV=10;ACC=10;REJ=2;ACCMN=2.000;DIFF=0.500000;TEMP=61.2;FAN=0;"
      "FREQ=3400000;UPTIME=300;TS=1700000000|");
  EXPECT_DOUBLE_EQ(api_accepted_per_minute(5, 0), 300.0);  // uptime 0 counts as 1 s
}

TEST(ApiReplies, ThreadsAndGpusRecords) {
  api_reply_buffer out;
  out.clear();
  api_reply_threads(out, {1500.0, 0.0, 2345678.9});
  EXPECT_STREQ(out.text(), "CPU=0;KHS=1.50|CPU=1;KHS=0.00|CPU=2;KHS=2345.68|");
  out.clear();
  api_gpu_values g;
  g.khs = 1234.5;
  g.solved = 7;
  g.accepted = 7;
  g.temperature_c = 64;
  g.fan_percent = 55;
  g.power_w = 180.25;
  g.core_mhz = 1800;
  g.memory_mhz = 7000;
  g.bus_id = "0000:0a:00.0";
  api_gpu_values unknown_bus;
  api_reply_gpus(out, {g, unknown_bus});
  EXPECT_STREQ(out.text(),
               "GPU=0;KHS=1234.50;SOLV=7;ACC=7;REJ=0;TEMP=64;FAN=55;POW=180.25;C=1800;M=7000;"
               "BUSID=0000:0a:00.0|"
               "GPU=1;KHS=0.00;SOLV=0;ACC=0;REJ=0;TEMP=0;FAN=0;POW=0.00;C=0;M=0;BUSID=|");
  out.clear();
  api_reply_gpus(out, {});
  EXPECT_STREQ(out.text(), "");
}

TEST(ApiReplies, LongReplyIsCutAtARecordBoundary) {
  std::vector<double> rates(9999, 123456789.0);
  api_reply_buffer out;
  out.clear();
  api_reply_threads(out, rates);
  EXPECT_TRUE(out.truncated());
  std::string text = out.text();
  EXPECT_LT(text.size(), api_reply_buffer::capacity);
  EXPECT_EQ(text.size(), out.size());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '|');
  // Every record is whole and in order: CPU=<i>;KHS=123456.79|
  size_t at = 0;
  int index = 0;
  while (at < text.size()) {
    std::string record = "CPU=" + std::to_string(index) + ";KHS=123456.79|";
    ASSERT_EQ(text.compare(at, record.size(), record), 0) << "record " << index;
    at += record.size();
    index++;
  }
  EXPECT_GT(index, 100);
  EXPECT_LT(index, 9999);
}

api_summary_values summary_stub() { return sample_summary(); }
std::vector<double> rates_stub() { return {1000.0, 2000.0}; }
std::vector<api_gpu_values> gpus_stub() { return {}; }
std::string switched_to;
bool switch_stub(const char* url) {
  switched_to = url;
  return true;
}

TEST(ApiCommands, TableWithAndWithoutRemoteControl) {
  struct row {
    const char* request;
    bool remote;
    api_outcome outcome;
    const char* reply;
  };
  const row rows[] = {
      {"help", false, api_outcome::reply, "summary\nthreads\nseturl\nquit\ngpus\n|"},
      {"threads", false, api_outcome::reply, "CPU=0;KHS=1.00|CPU=1;KHS=2.00|"},
      {"gpus", false, api_outcome::reply, ""},
      {"quit", false, api_outcome::reply, ""},
      {"quit", true, api_outcome::quit, "bye|"},
      {"seturl|stratum+tcp://127.0.0.1:1", false, api_outcome::reply, ""},
      {"seturl|stratum+tcp://127.0.0.1:1", true, api_outcome::reply, "ok|"},
      {"summaryx", true, api_outcome::ignore, ""},
      {"SUMMARY", true, api_outcome::ignore, ""},
      {"", true, api_outcome::ignore, ""},
  };
  for (const row& r : rows) {
    api_environment env;
    env.remote_allowed = r.remote;
    env.summary = summary_stub;
    env.thread_rates = rates_stub;
    env.gpus = gpus_stub;
    env.switch_pool = switch_stub;
    switched_to.clear();
    api_reply_buffer out;
    std::string text = r.request;
    EXPECT_EQ(api_run_command(parse_api_request(text.data(), text.size()), env, out), r.outcome)
        << r.request;
    EXPECT_STREQ(out.text(), r.reply) << r.request;
    bool switched = r.remote && text.rfind("seturl", 0) == 0;
    EXPECT_EQ(switched_to, switched ? "stratum+tcp://127.0.0.1:1" : "") << r.request;
  }
}

}  // namespace
