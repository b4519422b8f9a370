// A line client for the test pool's integration tests: talks to the pool over raw TCP or TLS.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pool_test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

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
