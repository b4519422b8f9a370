// Shared pieces of the mining integration tests: the miner started against the local test pool, and
// bounded waits on both.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process_harness.h"
#include "test_pool.h"

namespace mining_test {

using namespace std::chrono_literals;
using vek_test::child_process;
using vek_test::test_pool;

// Polls pred every 20 ms until it holds or the time-out passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// text as a regular expression that matches it literally (URLs carry '+' and '.').
inline std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Lines of the miner's output that match pattern (colours removed).
inline int miner_count(const child_process& miner, const std::string& pattern) {
  return vek_test::count_matching(miner.lines(), pattern);
}

// The miner with a testnet Hoosat identity (no fee connection), one thread, switch fee mode.
inline bool start_miner(child_process& miner, const std::vector<std::string>& extra,
                        const std::vector<std::string>& env = {}) {
  std::vector<std::string> args = {"-u", "hoosattest:qtestwallet.rig", "-p", "x", "-t", "1", "--api-bind", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return miner.start(vek_test::binary_path("vek_cpu"), args, vek_test::env_options(env));
}

}  // namespace mining_test
