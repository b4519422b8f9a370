// A client for the miner's text API on loopback: one request, the whole reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace vek_test {

// One request to the miner's API; empty optional when nobody listens (yet).
inline std::optional<std::string> ask_api(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
  close(fd);
  return reply;
}

// The API thread waits a second before it listens: retry for a bounded time.
inline std::string ask_when_up(int port, const std::string& request) {
  for (int i = 0; i < 100; i++) {
    if (auto reply = ask_api(port, request)) return *reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "<API never came up>";
}

}  // namespace vek_test
