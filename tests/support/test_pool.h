// The local test pool (vek_testpool) as a child process: started with a record file and a control
// file in a private folder, on a port of its choosing or a given one; its record read back, control
// commands appended, stopped on demand or when the object dies.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "process_harness.h"

namespace vek_test {

// Lines matching pattern (ECMAScript, searched with colour escapes removed).
inline int count_matching(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex expression(pattern);
  int n = 0;
  for (const std::string& line : lines)
    if (std::regex_search(strip_ansi(line), expression)) n++;
  return n;
}

class test_pool {
 public:
  // Starts the pool with args and waits until it listens (it prints "listening on 127.0.0.1:PORT"
  // first). port 0 leaves the port to args or the pool; a given port (one reserved with
  // free_loopback_port(), say) is passed as --port.
  bool start(std::vector<std::string> args, int port = 0) {
    if (dir_.path().empty()) return false;
    std::ofstream(control_path()).flush();
    args.insert(args.end(), {"--record", record_path(), "--control-file", control_path()});
    if (port > 0) args.insert(args.end(), {"--port", std::to_string(port)});
    if (!process_.start(binary_path("vek_testpool"), args)) return false;
    std::optional<std::string> line =
        process_.wait_for_line("^listening on 127\\.0\\.0\\.1:[0-9]+$", milliseconds(10000));
    if (!line) return false;
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
    return port_ > 0;
  }

  int port() const { return port_; }
  std::string url(const std::string& scheme = "stratum+tcp") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string record_path() const { return dir_.file("record.jsonl"); }
  std::string control_path() const { return dir_.file("control.txt"); }

  // The record: one JSON line per line received or sent and per share verdict.
  std::vector<std::string> record() const {
    std::ifstream in(record_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Record lines containing every one of the texts.
  std::vector<std::string> record_with(const std::vector<std::string>& texts) const {
    std::vector<std::string> out;
    for (const std::string& line : record()) {
      bool all = true;
      for (const std::string& text : texts) all = all && line.find(text) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  // Record lines matching pattern (a regular expression over the raw JSON text of each line).
  int count(const std::string& pattern) const { return count_matching(record(), pattern); }
  int accepted() const { return count("\"event\":\"share\".*\"verdict\":\"accepted\""); }
  int submits() const { return count("\"dir\":\"in\".*mining\\.submit"); }

  // Appends one control command (see vek_testpool --help) without waiting for the pool.
  void send_control(const std::string& command) {
    std::ofstream out(control_path(), std::ios::app);
    out << command << "\n";
  }
  // Appends one control command and waits until the pool reports acting on it.
  bool control(const std::string& command) {
    send_control(command);
    return process_.wait_for_line("control: " + command.substr(0, command.find(' ')), milliseconds(3000))
        .has_value();
  }

  child_process& process() { return process_; }
  // Kills the pool and collects it.
  void stop() { process_.kill_and_reap(); }

 private:
  temp_dir dir_;
  child_process process_;
  int port_ = 0;
};

}  // namespace vek_test
