// A small HTTP server on loopback that plays a bridge's rewards API for the tests.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace monitor_test {

// Answers every GET with the configured status and body, after an optional delay.
class bridge_server {
 public:
  bridge_server() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    runner_ = std::thread([this] { run(); });
  }
  ~bridge_server() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    runner_.join();
    close(fd_);
  }
  void serve(int status, std::string body, int delay_ms = 0) {
    std::lock_guard<std::mutex> guard(lock_);
    status_ = status;
    body_ = std::move(body);
    delay_ms_ = delay_ms;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }

 private:
  void run() {
    while (true) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (stop_) return;
      }
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval tv{2, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buffer[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::unique_lock<std::mutex> guard(lock_);
      requests_.push_back(request.substr(0, request.find('\r')));
      if (delay_ms_ > 0)
        wake_.wait_for(guard, std::chrono::milliseconds(delay_ms_), [this] { return stop_; });
      std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                          " X\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      guard.unlock();
      send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  int status_ = 200;
  std::string body_ = "[]";
  int delay_ms_ = 0;
  std::vector<std::string> requests_;
  std::thread runner_;
};

}  // namespace monitor_test
