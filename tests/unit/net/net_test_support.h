// Shared pieces of the network tests: a scripted loopback peer, log capture and settings restore.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/settings.h"
#include "loopback_listener.h"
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

// A scripted stratum peer on 127.0.0.1, driven step by step from the test thread.
using loopback_peer = vek_test::loopback_listener;

// A random address in 127.0.0.0/8 (away from 127.0.0.1 and 127.0.0.53), so parallel test runs that
// each need port 53 do not collide.
inline std::string random_loopback_address() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> second(100, 250), other(1, 250);
  return "127." + std::to_string(second(rng)) + "." + std::to_string(other(rng)) + "." +
         std::to_string(other(rng));
}

}  // namespace net_test
