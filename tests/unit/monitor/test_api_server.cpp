// The API server on loopback with real clients: raw TCP, curl, and a Python WebSocket client; bad
// input, foreign clients, silent clients and crowds; quit and seturl.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/api_hooks.h"
#include "monitor/api_server.h"
#include "monitor_test_util.h"
#include "net/failover.h"

using monitor_test::connect_loopback;
using monitor_test::read_all;
using monitor_test::send_text;

namespace {

const std::string rfc_key = "dGhlIHNhbXBsZSBub25jZQ==";

std::vector<double> two_threads() { return {1500.0, 2500.0}; }

// One server on a free loopback port, serving on its own thread until the test ends or `quit`.
class live_server {
 public:
  explicit live_server(bool remote = false, std::string allowed = "127.0.0.1", int timeout_ms = 300,
                       size_t max_connections = 16) {
    api_server_config config;
    config.address_text = allowed;
    config.port = 0;
    config.remote = remote;
    config.receive_timeout_ms = timeout_ms;
    config.max_connections = max_connections;
    api_environment env;
    env.summary = api_live_summary;
    env.thread_rates = two_threads;
    env.gpus = api_live_gpus;
    env.switch_pool = api_switch_pool;
    api_note_start_time();
    server_ = std::make_unique<api_server>(config, env);
    opened_ = server_->open();
    if (opened_)
      runner_ = std::thread([this] {
        quit_ = server_->serve(stop_);
        done_ = true;
      });
  }
  ~live_server() {
    stop_ = true;
    if (runner_.joinable()) runner_.join();
  }
  bool opened() const { return opened_; }
  int port() const { return server_->port(); }
  bool finished_by_quit() {
    for (int i = 0; i < 50 && !done_; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done_ && quit_;
  }
  bool running() const { return !done_; }

  // Sends one request and returns everything the server answered before closing.
  std::string ask(const std::string& request, const char* from = nullptr) {
    return monitor_test::ask(port(), request, from);
  }

 private:
  std::unique_ptr<api_server> server_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> quit_{false};
  bool opened_ = false;
  std::thread runner_;
};

std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

TEST(ApiServerLive, RawCommandsEndWithANulByte) {
  live_server server;
  ASSERT_TRUE(server.opened());
  std::string summary = server.ask("summary");
  ASSERT_GE(summary.size(), 2u);
  EXPECT_EQ(summary.rfind("NAME=vek_gpu;VER=1.4.13;API=1.1;ALGO=", 0), 0u) << summary;
  EXPECT_EQ(summary.substr(summary.size() - 2), std::string("|\0", 2));
  EXPECT_EQ(summary.find('|'), summary.size() - 2);  // one record
  EXPECT_NE(summary.find(";FAN=0;"), std::string::npos);
  EXPECT_EQ(server.ask("threads\n"), std::string("CPU=0;KHS=1.50|CPU=1;KHS=2.50|\0", 31));
  EXPECT_EQ(server.ask("gpus"), std::string(1, '\0'));  // no GPUs in this build
  EXPECT_EQ(server.ask("help"), std::string("summary\nthreads\nseturl\nquit\ngpus\n|\0", 35));
  EXPECT_EQ(server.ask("quit"), std::string(1, '\0'));  // no remote control: empty reply
  EXPECT_EQ(server.ask("seturl|stratum+tcp://127.0.0.1:3333"), std::string(1, '\0'));
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.ask("summary").rfind("NAME=", 0), 0u);
}

TEST(ApiServerLive, CurlGetsTheRecord) {
  live_server server;
  ASSERT_TRUE(server.opened());
  // The reply has no HTTP header, as monitoring scripts expect; curl calls that HTTP/0.9.
  std::string out = run_command("curl -s --http0.9 --max-time 5 http://127.0.0.1:" +
                                std::to_string(server.port()) + "/threads | od -An -c");
  EXPECT_NE(out.find("C   P   U   =   0   ;   K   H   S   =   1   .   5   0   |"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("|  \\0"), std::string::npos) << out;
}

TEST(ApiServerLive, WebSocketHandshakeAndFrameOverRawSocket) {
  live_server server;
  ASSERT_TRUE(server.opened());
  std::string reply = server.ask(
      "GET /help HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: " +
      rfc_key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string text = "summary\nthreads\nseturl\nquit\ngpus\n|";
  std::string expected =
      "HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: text\r\n\r\n";
  expected += static_cast<char>(0x81);
  expected += static_cast<char>(text.size() + 1);
  expected += text;
  expected += '\0';
  EXPECT_EQ(reply, expected);
}

TEST(ApiServerLive, PythonWebSocketClientReadsEveryCommand) {
  live_server server(true);
  ASSERT_TRUE(server.opened());
  std::string script = std::string(VEK_SOURCE_DIR) + "/tests/unit/monitor/ws_client.py";
  auto ask = [&](const std::string& path) {
    return run_command("/usr/bin/python3 " + script +
                       " ws://127.0.0.1:" + std::to_string(server.port()) + path + " 2>&1");
  };
  std::string summary = ask("/summary");
  EXPECT_EQ(summary.rfind("OK \"NAME=vek_gpu;VER=1.4.13;API=1.1;", 0), 0u) << summary;
  EXPECT_NE(summary.find("|\\u0000\""), std::string::npos) << summary;
  EXPECT_EQ(ask("/threads"), "OK \"CPU=0;KHS=1.50|CPU=1;KHS=2.50|\\u0000\"\n");
  EXPECT_EQ(ask("/gpus"), "OK \"\\u0000\"\n");
  EXPECT_EQ(ask("/help"), "OK \"summary\\nthreads\\nseturl\\nquit\\ngpus\\n|\\u0000\"\n");
  // In the path form a URL keeps only its scheme, which is no pool to switch to.
  EXPECT_EQ(ask("/seturl/stratum+tcp://127.0.0.1:3333"), "OK \"\\u0000\"\n");
  EXPECT_TRUE(server.running());
  EXPECT_EQ(ask("/quit"), "OK \"bye|\\u0000\"\n");
  EXPECT_TRUE(server.finished_by_quit());
}

TEST(ApiServerLive, QuitWithRemoteControlEndsTheServer) {
  live_server server(true);
  ASSERT_TRUE(server.opened());
  EXPECT_EQ(server.ask("quit"), std::string("bye|\0", 5));
  EXPECT_TRUE(server.finished_by_quit());
}

TEST(ApiServerLive, SeturlWithRemoteControlSwitchesTheUserPool) {
  live_server server(true);
  ASSERT_TRUE(server.opened());
  std::string before = pool_url_get();
  reconnect_requested.store(false);
  EXPECT_EQ(server.ask("seturl|stratum+tcp://127.0.0.1:3333|"), std::string("ok|\0", 4));
  EXPECT_EQ(pool_url_get(), "stratum+tcp://127.0.0.1:3333");
  EXPECT_TRUE(reconnect_requested.load());
  reconnect_requested.store(false);
  // Refused: another protocol, credentials, garbage. The pool stays as it was.
  for (const char* bad : {"seturl|http://127.0.0.1:3333", "seturl|stratum+tcp://u:p@127.0.0.1:1",
                          "seturl|", "seturl|stratum+udp://127.0.0.1:1", "seturl|\x01\x02"}) {
    EXPECT_EQ(server.ask(bad), std::string(1, '\0')) << bad;
    EXPECT_EQ(pool_url_get(), "stratum+tcp://127.0.0.1:3333") << bad;
    EXPECT_FALSE(reconnect_requested.load()) << bad;
  }
  pool_url_set(before);
}

TEST(ApiServerLive, BadInputIsClosedAndTheServerKeepsAnswering) {
  live_server server;
  ASSERT_TRUE(server.opened());
  std::string garbage;
  for (int i = 0; i < 600; i++) garbage += static_cast<char>((i * 37 + 11) & 0xFF);
  const std::vector<std::string> requests = {
      "summary" + std::string(3000, 'x'),  // over 1,024 bytes: an unknown command
      garbage,
      "bogus",
  };
  for (const std::string& request : requests) EXPECT_EQ(server.ask(request), "") << request.size();
  // An HTTP GET of an unknown path is no command: the page side answers 404.
  EXPECT_EQ(server.ask("GET /nothing-here HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  // A half-sent upgrade has no key yet: it is answered in the raw form.
  std::string half = server.ask("GET /threads HTTP/1.1\r\nSec-WebSocket-Ke");
  EXPECT_EQ(half, std::string("CPU=0;KHS=1.50|CPU=1;KHS=2.50|\0", 31));
  EXPECT_EQ(server.ask("threads"), std::string("CPU=0;KHS=1.50|CPU=1;KHS=2.50|\0", 31));
}

TEST(ApiServerLive, ClientOutsideTheAllowedListIsClosedWithoutReply) {
  live_server server(false, "127.0.0.1");
  ASSERT_TRUE(server.opened());
  EXPECT_EQ(server.ask("summary", "127.0.0.9"), "");
  EXPECT_EQ(server.ask("summary", "127.0.0.1").rfind("NAME=", 0), 0u);
}

TEST(ApiServerLive, SilentClientIsDroppedAfterTheTimeOut) {
  live_server server(false, "127.0.0.1", 300);
  ASSERT_TRUE(server.opened());
  int silent = connect_loopback(server.port());
  ASSERT_GE(silent, 0);
  // The silent client came first; the next one is answered and the silent one closed at its time.
  EXPECT_EQ(server.ask("threads"), std::string("CPU=0;KHS=1.50|CPU=1;KHS=2.50|\0", 31));
  EXPECT_EQ(read_all(silent), "");  // closed by the server without a reply
  close(silent);
}

// Whether the server has closed fd, without waiting for it to do so.
bool closed_by_server(int fd) {
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Clients that connect and say nothing; closed when the object goes.
struct idle_clients {
  std::vector<int> fds;
  idle_clients(int port, int count) {
    for (int i = 0; i < count; i++) fds.push_back(connect_loopback(port));
  }
  ~idle_clients() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

TEST(ApiServerLive, IdleClientsNeverDelayAnother) {
  // A time-out far longer than the test: the reply must come while every idle client is still
  // connected, not after their time is up.
  live_server server(false, "127.0.0.1", 60000);
  ASSERT_TRUE(server.opened());
  idle_clients idle(server.port(), 10);
  for (int fd : idle.fds) ASSERT_GE(fd, 0);
  EXPECT_EQ(server.ask("summary").rfind("NAME=vek_gpu;", 0), 0u);
  EXPECT_EQ(server.ask("threads"), std::string("CPU=0;KHS=1.50|CPU=1;KHS=2.50|\0", 31));
  for (size_t i = 0; i < idle.fds.size(); i++) EXPECT_FALSE(closed_by_server(idle.fds[i])) << i;
}

TEST(ApiServerLive, OpenConnectionsAreBoundedTheOldestSilentOneMakesRoom) {
  live_server server(false, "127.0.0.1", 60000, 4);
  ASSERT_TRUE(server.opened());
  idle_clients idle(server.port(), 6);
  for (int fd : idle.fds) ASSERT_GE(fd, 0);
  // The 5th and 6th idle clients and this one each push out the oldest silent client.
  EXPECT_EQ(server.ask("help").rfind("summary", 0), 0u);
  for (size_t i = 0; i < 3; i++) EXPECT_TRUE(closed_by_server(idle.fds[i])) << i;
  for (size_t i = 3; i < idle.fds.size(); i++) EXPECT_FALSE(closed_by_server(idle.fds[i])) << i;
}

TEST(ApiServerLive, ManyClientsAtOnceAreAllServed) {
  live_server server(false, "127.0.0.1", 300);
  ASSERT_TRUE(server.opened());
  constexpr int clients = 24;
  std::vector<std::string> replies(clients);
  std::vector<int> silent;
  for (int i = 0; i < 3; i++) silent.push_back(connect_loopback(server.port()));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; i++)
    threads.emplace_back([&, i] { replies[i] = server.ask(i % 2 ? "threads" : "help"); });
  for (auto& t : threads) t.join();
  for (int fd : silent)
    if (fd >= 0) close(fd);
  for (int i = 0; i < clients; i++) {
    const std::string expected = i % 2
                                     ? std::string("CPU=0;KHS=1.50|CPU=1;KHS=2.50|\0", 31)
                                     : std::string("summary\nthreads\nseturl\nquit\ngpus\n|\0", 35);
    EXPECT_EQ(replies[i], expected) << i;
  }
}

TEST(ApiServerLive, ListOfSeveralAddressesListensOnEveryInterface) {
  live_server server(false, "10.9.8.7,127.0.0.1");
  ASSERT_TRUE(server.opened());
  EXPECT_EQ(server.ask("help").rfind("summary", 0), 0u);
  EXPECT_EQ(server.ask("help", "127.0.0.3"), "");  // listening everywhere, still only the list
}

TEST(ApiServerLive, NoValidAddressMeansNoServer) {
  testing::internal::CaptureStdout();
  {
    live_server server(false, "192.168.1.7/40");
    EXPECT_FALSE(server.opened());
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("API not running (no valid IPs specified) - API will not be available"),
            std::string::npos);
  EXPECT_NE(out.find("API initialisation 2 failed"), std::string::npos);
}

TEST(ApiServerLive, PortInUseIsRetriedThenGivenUp) {
  live_server holder;  // takes a port first
  ASSERT_TRUE(holder.opened());
  api_server_config config;
  config.port = holder.port();
  config.bind_retry_seconds = 1;
  config.bind_give_up_seconds = 1;
  testing::internal::CaptureStdout();
  bool opened;
  {
    api_server second(config, api_environment{});
    opened = second.open();
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(opened);
  std::string port = std::to_string(holder.port());
  EXPECT_NE(out.find("API bind to port " + port + " failed - trying again in 20sec"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("API bind to port " + port +
                     " failed (Address already in use) - API will not be available"),
            std::string::npos)
      << out;
  EXPECT_EQ(holder.ask("help").rfind("summary", 0), 0u);  // the first server is untouched
}

}  // namespace
