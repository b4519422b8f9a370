// Helpers for the test pool's integration tests: start the pool, talk to it over raw TCP or TLS.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_harness.h"

namespace pool_test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// One running vek_testpool with a record file and a control file in a private folder.
class pool_process {
 public:
  bool start(std::vector<std::string> args) {
    record_ = dir_.file("record.jsonl");
    control_ = dir_.file("control.txt");
    args.insert(args.end(), {"--record", record_, "--control-file", control_});
    if (!child_.start(vek_test::binary_path("vek_testpool"), args)) return false;
    auto line = child_.wait_for_line("^listening on 127\\.0\\.0\\.1:[0-9]+$", 5000ms);
    if (!line) return false;
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
    return port_ > 0;
  }
  int port() const { return port_; }
  // Appends a control command and waits until the pool has acted on it.
  bool control(const std::string& command) {
    {
      std::ofstream out(control_, std::ios::app);
      out << command << "\n";
    }
    return child_.wait_for_line("control: " + command.substr(0, command.find(' ')), 3000ms).has_value();
  }
  std::vector<std::string> record() const {
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Record lines containing every one of the texts.
  std::vector<std::string> record_with(std::initializer_list<std::string> texts) const {
    std::vector<std::string> out;
    for (const auto& line : record()) {
      bool all = true;
      for (const auto& t : texts) all = all && line.find(t) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  vek_test::child_process& child() { return child_; }

 private:
  vek_test::temp_dir dir_;
  vek_test::child_process child_;
  std::string record_, control_;
  int port_ = 0;
};

struct ssl_ctx_free {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct ssl_free {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A line client over a blocking socket, optionally TLS (no certificate checks: a test certificate).
class line_client {
 public:
  ~line_client() {
    ssl_.reset();
    if (fd_ >= 0) close(fd_);
  }
  bool connect_to(int port, bool tls = false) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!tls) return true;
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    return SSL_connect(ssl_.get()) == 1;
  }
  bool send_raw(const std::string& data) {
    if (ssl_) return SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  bool send_line(const std::string& line) { return send_raw(line + "\n"); }

  // One read of whatever arrives within the time-out ("" on time-out); nothing when closed.
  std::optional<std::string> read_chunk(milliseconds timeout) {
    if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::string();
    }
    char buf[65536];
    int n = ssl_ ? SSL_read(ssl_.get(), buf, sizeof buf) : static_cast<int>(recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) {
      closed_ = true;
      return std::nullopt;
    }
    return std::string(buf, static_cast<size_t>(n));
  }
  // The next whole line, or nothing at the deadline or when the pool hung up.
  std::optional<std::string> read_line(milliseconds timeout = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t nl = inbox_.find('\n');
      if (nl != std::string::npos) {
        std::string line = inbox_.substr(0, nl);
        inbox_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return std::nullopt;
      auto chunk = read_chunk(left);
      if (!chunk) return std::nullopt;
      inbox_ += *chunk;
    }
  }
  // The next line that contains text, skipping others (jobs and the like).
  std::optional<std::string> read_line_with(const std::string& text, milliseconds timeout = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = read_line(left);
      if (!line) return std::nullopt;
      if (line->find(text) != std::string::npos) return line;
    }
  }
  // True when the pool closes the connection within the time-out; lines seen meanwhile are kept.
  bool closed_within(milliseconds timeout, std::vector<std::string>* seen = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = read_line(left);
      if (line && seen) seen->push_back(*line);
    }
    return true;
  }
  std::string& inbox() { return inbox_; }

 private:
  int fd_ = -1;
  std::unique_ptr<SSL_CTX, ssl_ctx_free> ctx_;
  std::unique_ptr<SSL, ssl_free> ssl_;
  std::string inbox_;
  bool closed_ = false;
};

}  // namespace pool_test
