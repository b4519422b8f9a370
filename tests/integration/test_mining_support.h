// Shared pieces of the mining integration tests: the local test pool as a child process with its
// JSON-lines record, the miner started against it, and bounded waits on both.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process_harness.h"

namespace mining_test {

using namespace std::chrono_literals;
using vek_test::child_process;

// Polls pred every 20 ms until it holds or the time-out passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

inline int count_matches(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex expression(pattern);
  int n = 0;
  for (const std::string& line : lines)
    if (std::regex_search(vek_test::strip_ansi(line), expression)) n++;
  return n;
}

// text as a regular expression that matches it literally (URLs carry '+' and '.').
inline std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Lines of the miner's output that match pattern (colours removed).
inline int miner_count(const child_process& miner, const std::string& pattern) {
  return count_matches(miner.lines(), pattern);
}

// One vek_testpool process listening on a loopback port of its choosing (or a given one).
class test_pool {
 public:
  bool start(std::vector<std::string> args, int port = 0) {
    record_ = dir_.file("record.jsonl");
    control_ = dir_.file("control.txt");
    std::ofstream(control_).flush();
    args.insert(args.end(), {"--record", record_, "--control-file", control_, "--port", std::to_string(port)});
    if (!proc_.start(vek_test::binary_path("vek_testpool"), args)) return false;
    auto line = proc_.wait_for_line("listening on 127\\.0\\.0\\.1:[0-9]+", 5000ms);
    if (!line) return false;
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
    return true;
  }
  int port() const { return port_; }
  std::string url() const { return "stratum+tcp://127.0.0.1:" + std::to_string(port_); }
  void stop() { proc_.send_signal(SIGKILL), proc_.wait_exit(2000ms); }
  std::vector<std::string> record() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Record entries matching pattern (raw JSON text of each line).
  int count(const std::string& pattern) const { return count_matches(record(), pattern); }
  int accepted() const { return count("\"event\":\"share\".*\"verdict\":\"accepted\""); }
  int submits() const { return count("\"dir\":\"in\".*mining\\.submit"); }
  child_process& process() { return proc_; }
  // Appends one control command (see vek_testpool --help).
  void control(const std::string& command) {
    std::ofstream out(control_, std::ios::app);
    out << command << "\n";
  }

 private:
  vek_test::temp_dir dir_;
  child_process proc_;
  std::string record_;
  std::string control_;
  int port_ = 0;
};

// The miner with a testnet Hoosat identity (no fee connection), one thread, switch fee mode.
inline bool start_miner(child_process& miner, const std::vector<std::string>& extra,
                        const std::vector<std::string>& env = {}) {
  std::vector<std::string> args = {"-u", "hoosattest:qtestwallet.rig", "-p", "x", "-t", "1", "--api-bind", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return miner.start(vek_test::binary_path("vek_cpu"), args, vek_test::env_options(env));
}

}  // namespace mining_test
