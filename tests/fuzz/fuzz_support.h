// Shared pieces of the fuzz targets: quiet logs, a reader over the input bytes, global state reset
// between inputs and a socket pair that plays a pool which sends the input and then closes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace fuzz {

// Log lines go to standard output; libFuzzer reports on standard error.
inline void quiet_logs() {
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
}

// Stops the run with a message when a property of the parsed result does not hold.
#define FUZZ_CHECK(condition)                                                          \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                         \
    }                                                                                  \
  } while (0)

// The input as a sequence: leading control bytes, then the rest as text.
class input {
 public:
  input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() {
    if (pos_ >= size_) return 0;
    return data_[pos_++];
  }
  std::string rest() const {
    return std::string(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_);
  }
  const uint8_t* rest_data() const { return data_ + pos_; }
  size_t rest_size() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The pool dialect chosen by a control byte: HTN (Hoosat), XELIS or bitcoin-style (PEPEPOW).
enum class dialect { htn, xelis, pepepow };

// Every setting and mode back to its start-up value, then the dialect's flags; debug output on
// when asked, so the logging branches run too.
inline void reset_settings(dialect kind, bool debug) {
  settings = miner_settings{};
  runtime_modes_reset();
  settings.opt_debug = debug;
  settings.opt_protocol = debug;
  switch (kind) {
    case dialect::htn:
      settings.opt_vek = true;
      modes.algo_index = algo_index_hoohashv110;
      break;
    case dialect::xelis:
      modes.xel_mode = true;
      break;
    case dialect::pepepow:
      settings.pepepow_mode = true;
      break;
  }
}

inline dialect dialect_of(uint8_t control) {
  switch (control % 3) {
    case 0: return dialect::htn;
    case 1: return dialect::xelis;
    default: return dialect::pepepow;
  }
}

// A connected pair of local stream sockets: the test writes what the pool sends into peer and
// closes its sending side, so every read of the other end sees those bytes and then the end.
struct socket_pair {
  int ours = -1;
  int peer = -1;
  socket_pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    ours = fds[0];
    peer = fds[1];
  }
  ~socket_pair() {
    if (ours >= 0) close(ours);
    if (peer >= 0) close(peer);
  }
  socket_pair(const socket_pair&) = delete;
  socket_pair& operator=(const socket_pair&) = delete;
  // Sends everything then ends the stream; false when the socket buffer cannot take it at once.
  bool send_and_close(std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return shutdown(peer, SHUT_WR) == 0;
  }
};

}  // namespace fuzz
