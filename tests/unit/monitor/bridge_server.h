// A small HTTP server on loopback that plays a bridge's rewards API for the tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace monitor_test {

// Answers every GET with the configured status and body, after an optional delay.
class bridge_server {
 public:
  bridge_server() : runner_([this] { run(); }) {}
  ~bridge_server() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    runner_.join();
  }
  void serve(int status, std::string body, int delay_ms = 0) {
    std::lock_guard<std::mutex> guard(lock_);
    status_ = status;
    body_ = std::move(body);
    delay_ms_ = delay_ms;
  }
  std::string base() const { return listener_.url("http"); }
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
      if (!listener_.accept_client(std::chrono::milliseconds(50))) continue;
      std::string request =
          listener_.read_until("\r\n\r\n", std::chrono::milliseconds(2000)).value_or("");
      std::unique_lock<std::mutex> guard(lock_);
      requests_.push_back(request.substr(0, request.find('\r')));
      if (delay_ms_ > 0)
        wake_.wait_for(guard, std::chrono::milliseconds(delay_ms_), [this] { return stop_; });
      std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                          " X\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      guard.unlock();
      listener_.send_raw(reply);
      listener_.close_client();
    }
  }

  vek_test::loopback_listener listener_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  int status_ = 200;
  std::string body_ = "[]";
  int delay_ms_ = 0;
  std::vector<std::string> requests_;
  std::thread runner_;  // last: starts once everything above is ready
};

}  // namespace monitor_test
