// The API port's HTTP answers on loopback next to the text protocol: pages and JSON, requests that
// come in pieces, oversized and silent requests, the allowed-client list, and the history samples.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "monitor/api_server.h"
#include "monitor/http_request.h"
#include "monitor_test_util.h"

using monitor_test::connect_loopback;
using monitor_test::read_all;
using monitor_test::send_text;

namespace {

api_summary_values fixed_summary() {
  api_summary_values v;
  v.algo = "hoohashv110";
  v.pool = "stratum+tcp://127.0.0.1:3333";
  v.cpus = 2;
  v.acc = 3;
  return v;
}
std::vector<double> two_threads() { return {1500.0, 2500.0}; }

class http_server {
 public:
  explicit http_server(std::string allowed = "127.0.0.1", int timeout_ms = 400,
                       int interval_s = 1) {
    api_server_config config;
    config.address_text = allowed;
    config.port = 0;
    config.receive_timeout_ms = timeout_ms;
    api_environment env;
    env.summary = fixed_summary;
    env.thread_rates = two_threads;
    env.history_interval_s = interval_s;
    env.history_capacity = 3;
    server_ = std::make_unique<api_server>(config, env);
    opened_ = server_->open();
    if (opened_) runner_ = std::thread([this] { server_->serve(stop_); });
  }
  ~http_server() {
    stop_ = true;
    if (runner_.joinable()) runner_.join();
  }
  bool opened() const { return opened_; }
  int port() const { return server_->port(); }
  std::string ask(const std::string& request, const char* from = nullptr) {
    return monitor_test::ask(port(), request, from);
  }

 private:
  std::unique_ptr<api_server> server_;
  std::atomic<bool> stop_{false};
  bool opened_ = false;
  std::thread runner_;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(ApiHttpLive, PagesJsonAndTheTextProtocolSideBySide) {
  http_server server;
  ASSERT_TRUE(server.opened());
  const std::string browser_headers =
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
  std::string page = server.ask("GET /" + browser_headers);
  EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(page).find("<canvas id=\"chart\""), std::string::npos);
  std::string summary = server.ask("GET /json/summary" + browser_headers);
  EXPECT_EQ(status_line(summary), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(summary).find("\"pool\":\"stratum+tcp://127.0.0.1:3333\""), std::string::npos);
  EXPECT_EQ(body_of(server.ask("GET /json/threads" + browser_headers)),
            "[{\"cpu\":0,\"khs\":1.5},{\"cpu\":1,\"khs\":2.5}]");
  EXPECT_EQ(body_of(server.ask("GET /json/gpus" + browser_headers)), "[]");
  EXPECT_EQ(status_line(server.ask("GET /nothing" + browser_headers)), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(server.ask("DELETE /json/summary" + browser_headers)),
            "HTTP/1.1 405 Method Not Allowed");
  // The text protocol over plain HTTP and raw is unchanged: the record and a NUL, no HTTP header.
  EXPECT_EQ(server.ask("GET /threads" + browser_headers),
            std::string("CPU=0;KHS=1.50|CPU=1;KHS=2.50|\0", 31));
  EXPECT_EQ(server.ask("threads"), std::string("CPU=0;KHS=1.50|CPU=1;KHS=2.50|\0", 31));
  EXPECT_EQ(server.ask("GET /threads HTTP/1.1\r\n"),
            std::string("CPU=0;KHS=1.50|CPU=1;KHS=2.50|\0", 31));
  // A WebSocket upgrade of a page path is no page: closed without a reply, as before.
  EXPECT_EQ(server.ask("GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n\r\n"),
            "");
}

TEST(ApiHttpLive, RequestInPiecesIsAnsweredOnceTheHeadersEnd) {
  http_server server;
  ASSERT_TRUE(server.opened());
  int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  send_text(fd, "GET /json/threads HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send_text(fd, "Accept: */*\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send_text(fd, "\r\n");
  std::string answer = read_all(fd);
  close(fd);
  EXPECT_EQ(body_of(answer), "[{\"cpu\":0,\"khs\":1.5},{\"cpu\":1,\"khs\":2.5}]") << answer;
}

TEST(ApiHttpLive, OversizedSilentAndForeignRequestsGetNoPage) {
  http_server server("127.0.0.1", 300);
  ASSERT_TRUE(server.opened());
  // Headers beyond the bound: 431, read no further.
  std::string huge = "GET / HTTP/1.1\r\n";
  while (huge.size() < http_header_max + 2000)
    huge += "X-Filler: " + std::string(100, 'a') + "\r\n";
  EXPECT_EQ(status_line(server.ask(huge + "\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  // Headers that never end: closed without an answer at the client time-out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.ask("GET / HTTP/1.1\r\nHost: x\r\n"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // A client outside the allowed list gets nothing, page or not.
  EXPECT_EQ(server.ask("GET / HTTP/1.1\r\n\r\n", "127.0.0.2"), "");
  EXPECT_EQ(status_line(server.ask("GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST(ApiHttpLive, HistorySamplesAtTheIntervalAndKeepsTheNewest) {
  http_server server("127.0.0.1", 400, 1);
  ASSERT_TRUE(server.opened());
  auto samples = [&] {
    std::string body = body_of(server.ask("GET /json/history HTTP/1.1\r\n\r\n"));
    size_t n = 0;
    for (size_t at = body.find("{\"uptime\""); at != std::string::npos;
         at = body.find("{\"uptime\"", at + 1))
      n++;
    return n;
  };
  EXPECT_EQ(samples(), 1u);  // one at the start
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(samples(), 3u);  // bounded at the capacity of 3
  std::string body = body_of(server.ask("GET /json/history HTTP/1.1\r\n\r\n"));
  EXPECT_NE(body.find("\"khs\":[4.0]"), std::string::npos) << body;  // 1.5 + 2.5 kH/s of CPU
}

}  // namespace
