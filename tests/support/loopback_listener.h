// A TCP listener on 127.0.0.1 for tests that play the other end of a connection: a pool, an HTTP
// server, a bridge. It serves one client at a time, which every scripted exchange here needs; lines a
// test sends wait in the kernel until the program under test reads them, so a scripted exchange
// needs no server thread. Every wait has a time-out and every descriptor is closed by its owner.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace vek_test {

// A file descriptor closed when its owner dies or takes another one.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

class loopback_listener {
 public:
  using milliseconds = std::chrono::milliseconds;

  // Listens on 127.0.0.1:port; port 0 takes any free port (port() tells which). SO_REUSEADDR is set,
  // so a port reserved with free_loopback_port() can be taken. listening() is false on failure.
  explicit loopback_listener(int port = 0, int backlog = 8) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return;
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd.get(), backlog) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    listener_ = std::move(fd);
  }
  loopback_listener(const loopback_listener&) = delete;
  loopback_listener& operator=(const loopback_listener&) = delete;

  bool listening() const { return listener_.valid(); }
  int port() const { return port_; }
  std::string url(const std::string& scheme = "stratum+tcp") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

  // Takes the next connection within the time-out (closing the current client first); false when
  // none arrives.
  bool accept_client(milliseconds timeout = milliseconds(3000)) {
    close_client();
    if (!listener_.valid()) return false;
    pollfd pfd{listener_.get(), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    client_.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return client_.valid();
  }
  bool has_client() const { return client_.valid(); }
  // True once a read found that the current client closed its end.
  bool client_hung_up() const { return hung_up_; }

  bool send_raw(const std::string& bytes) {
    return client_.valid() && ::send(client_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(bytes.size());
  }
  bool send_line(const std::string& line) { return send_raw(line + "\n"); }

  // The next line the client sent, without its newline; nothing at the deadline or when the client
  // hung up first.
  std::optional<std::string> read_line(milliseconds timeout = milliseconds(3000)) {
    std::optional<std::string> text = read_until("\n", timeout);
    if (!text || text->empty() || text->back() != '\n') {
      if (text) received_.insert(0, *text);  // a partial line stays for the next read
      return std::nullopt;
    }
    text->pop_back();
    return text;
  }

  // Everything received up to and including the first `end`; at the deadline or when the client
  // hung up, whatever arrived (nothing if nothing did).
  std::optional<std::string> read_until(const std::string& end, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t at = received_.find(end);
      if (at != std::string::npos) {
        std::string text = received_.substr(0, at + end.size());
        received_.erase(0, at + end.size());
        return text;
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !receive(left)) break;
    }
    if (received_.empty()) return std::nullopt;
    std::string text;
    text.swap(received_);
    return text;
  }

  // Whatever arrives until the client is quiet for `quiet`, raw, with anything left from earlier reads.
  std::string read_available(milliseconds quiet = milliseconds(200)) {
    while (receive(quiet)) {
    }
    std::string all;
    all.swap(received_);
    return all;
  }

  void close_client() {
    client_.reset();
    received_.clear();
    hung_up_ = false;
  }
  // Stops listening: connections are refused from now on.
  void close() {
    close_client();
    listener_.reset();
  }

 private:
  // One read of whatever arrives within the time-out; false on time-out, hang-up or no client.
  bool receive(milliseconds timeout) {
    if (!client_.valid()) return false;
    pollfd pfd{client_.get(), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = recv(client_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      hung_up_ = true;
      return false;
    }
    received_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  unique_fd listener_;
  unique_fd client_;
  int port_ = 0;
  std::string received_;
  bool hung_up_ = false;
};

}  // namespace vek_test
