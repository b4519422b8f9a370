// Helpers shared by the monitor tests: fixture copies under a private folder, the host-root switch,
// and a tiny loopback TCP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/host_files.h"

namespace monitor_test {

namespace fs = std::filesystem;

// A private copy of tests/fixtures/sensors/<name> (tests write counters into it); removed at the
// end.
class fixture_copy {
 public:
  explicit fixture_copy(const std::string& name) {
    char pattern[] = "/tmp/vek_monitor_XXXXXX";
    const char* made = mkdtemp(pattern);
    root_ = made ? made : "";
    if (!name.empty())
      fs::copy(fs::path(VEK_SOURCE_DIR) / "tests/fixtures/sensors" / name, root_,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  ~fixture_copy() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& absolute) const { return root_ + absolute; }

 private:
  std::string root_;
};

// Points every host read at root for the life of the object.
class host_root_guard {
 public:
  explicit host_root_guard(const std::string& root) { set_host_root(root); }
  ~host_root_guard() { set_host_root(""); }
};

inline void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return;
  fputs(text.c_str(), f);
  fclose(f);
}

// Connects to 127.0.0.1:port (from source address `from` when given); -1 on failure.
inline int connect_loopback(int port, const char* from = nullptr, int timeout_ms = 5000) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes (or the receive time-out passes).
inline std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

inline bool send_text(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Sends one request to the server on 127.0.0.1:port and returns everything it answered before
// closing ("<no connection>" when the connection was refused).
inline std::string ask(int port, const std::string& request, const char* from = nullptr) {
  int fd = connect_loopback(port, from);
  if (fd < 0) return "<no connection>";
  send_text(fd, request);
  std::string reply = read_all(fd);
  close(fd);
  return reply;
}

}  // namespace monitor_test
