// The rewards query resolves a bridge host name with our own resolver and hands the address to
// libcurl, against dnsmasq on a loopback address.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "monitor_test_util.h"
#include "net/resolver.h"
#include "net/rewards.h"

extern char** environ;

namespace {

using monitor_test::fixture_copy;
using monitor_test::host_root_guard;
using monitor_test::write_text;

// dnsmasq answering one record from itself only (never forwarding) on a random 127/8 address.
class local_dns {
 public:
  explicit local_dns(const std::string& log_path) {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 5 && address_.empty(); attempt++) {
      std::string address = "127." + std::to_string(100 + rng() % 150) + "." +
                            std::to_string(1 + rng() % 250) + "." + std::to_string(1 + rng() % 250);
      std::vector<std::string> args = {"/usr/sbin/dnsmasq",
                                       "--no-resolv",
                                       "--no-hosts",
                                       "--keep-in-foreground",
                                       "--conf-file=/dev/null",
                                       "--bind-interfaces",
                                       "--listen-address=" + address,
                                       "--port=53",
                                       "--pid-file=",
                                       "--log-facility=" + log_path,
                                       "--log-queries",
                                       "--host-record=bridge.test,127.0.0.1"};
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) continue;
      for (int i = 0; i < 100; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = 0;
          break;
        }
        if (dns_lookup_with_server("bridge.test", address)) {
          address_ = address;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (address_.empty() && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = 0;
      }
      pid_ = pid;
    }
  }
  ~local_dns() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

// Answers one GET with an empty reward list and keeps the request line.
class one_shot_bridge {
 public:
  one_shot_bridge() {
    thread_ = std::thread([this] {
      if (!listener_.accept_client(std::chrono::milliseconds(8000))) return;
      request_ = listener_.read_until("\r\n\r\n", std::chrono::milliseconds(2000)).value_or("");
      listener_.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
      listener_.close_client();
    });
  }
  ~one_shot_bridge() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  vek_test::loopback_listener listener_{0, 2};
  std::string request_;
  std::thread thread_;
};

TEST(RewardsDnsLive, HostNameIsResolvedByOurResolverAndPinnedForLibcurl) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  fixture_copy dir("");
  local_dns dns(dir.root() + "/dnsmasq.log");
  if (dns.address().empty()) GTEST_SKIP() << "dnsmasq could not listen on a loopback address";
  write_text(dir.path("/etc/resolv.conf"), "nameserver " + dns.address() + "\n");
  host_root_guard root(dir.root());
  setenv("VEK_DNS_FALLBACK", "", 1);  // no public fallback from a test

  one_shot_bridge bridge;
  reset_rewards_state();
  testing::internal::CaptureStdout();
  query_rewards(("http://bridge.test:" + std::to_string(bridge.port())).c_str(), "hoosat:a", "",
                400, 0);
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("VEK_DNS_FALLBACK");
  EXPECT_NE(out.find("BLUE (lifetime): 0 blocks"), std::string::npos) << out;
  EXPECT_EQ(
      bridge.request().rfind("GET /miner/rewards?address=hoosat%3Aa&limit=400 HTTP/1.1\r\n", 0),
      0u);
  EXPECT_NE(bridge.request().find("Host: bridge.test:"), std::string::npos);
  EXPECT_NE(bridge.request().find("User-Agent: zev-ezove/1.0"), std::string::npos);
  std::ifstream log(dir.root() + "/dnsmasq.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The readiness probe asked once; the query asked again.
  size_t first = text.find("query[A] bridge.test");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("query[A] bridge.test", first + 1), std::string::npos) << text;
  reset_rewards_state();
}

}  // namespace
