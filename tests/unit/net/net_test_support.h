// Shared pieces of the network tests: a scripted loopback peer, log capture and settings restore.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>

#include "core/settings.h"
#include "process_harness.h"

namespace net_test {

// Restores every setting when the test ends.
struct settings_guard {
  miner_settings saved = settings;
  bool saved_xel_mode = modes.xel_mode;
  int saved_algo_index = modes.algo_index;
  ~settings_guard() {
    settings = saved;
    modes.xel_mode = saved_xel_mode;
    modes.algo_index = saved_algo_index;
  }
};

// Captures what log_printf writes (stdout) for the lifetime of the object.
class log_capture {
 public:
  log_capture() { testing::internal::CaptureStdout(); }
  ~log_capture() {
    if (!taken_) testing::internal::GetCapturedStdout();
  }
  std::string text() {
    taken_ = true;
    return vek_test::strip_ansi(testing::internal::GetCapturedStdout());
  }

 private:
  bool taken_ = false;
};

// A TCP peer on 127.0.0.1 driven step by step from the test thread: lines it sends wait in the
// kernel until the client reads them, so no server thread is needed for scripted exchanges.
class loopback_peer {
 public:
  loopback_peer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        listen(listener_, 4) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~loopback_peer() {
    close_client();
    if (listener_ >= 0) close(listener_);
  }
  loopback_peer(const loopback_peer&) = delete;
  loopback_peer& operator=(const loopback_peer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "stratum+tcp://127.0.0.1:" + std::to_string(port_); }

  // Takes the pending connection (the client has connected already).
  bool accept_client(int timeout_ms = 3000) {
    pollfd pfd{listener_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }
  bool send_raw(const std::string& bytes) {
    return client_ >= 0 && ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(bytes.size());
  }
  bool send_line(const std::string& line) { return send_raw(line + "\n"); }

  // The next line the client sent, without its newline; nothing after timeout_ms.
  std::optional<std::string> read_line(int timeout_ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      size_t newline = received_.find('\n');
      if (newline != std::string::npos) {
        std::string line = received_.substr(0, newline);
        received_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                        std::chrono::steady_clock::now());
      pollfd pfd{client_, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = recv(client_, chunk, sizeof(chunk), 0);
      if (n <= 0) return std::nullopt;
      received_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Whatever arrived within timeout_ms, raw.
  std::string read_available(int timeout_ms = 200) {
    while (true) {
      pollfd pfd{client_, POLLIN, 0};
      if (poll(&pfd, 1, timeout_ms) <= 0) break;
      char chunk[4096];
      ssize_t n = recv(client_, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      received_.append(chunk, static_cast<size_t>(n));
    }
    std::string all;
    all.swap(received_);
    return all;
  }
  void close_client() {
    if (client_ >= 0) close(client_);
    client_ = -1;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
  std::string received_;
};

// A random address in 127.0.0.0/8 (away from 127.0.0.1 and 127.0.0.53), so parallel test runs that
// each need port 53 do not collide.
inline std::string random_loopback_address() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> second(100, 250), other(1, 250);
  return "127." + std::to_string(second(rng)) + "." + std::to_string(other(rng)) + "." +
         std::to_string(other(rng));
}

}  // namespace net_test
