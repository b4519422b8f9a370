// Run-time control of the test pool: commands read from stdin or a control file, one per line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class control_kind {
  silent,          // stop sending and answering on every connection
  talk,            // end silence
  drop,            // close every open connection
  split,           // split every line into two writes; number = pause in ms (negative: off)
  garbage,         // send one non-JSON line
  oversized,       // send one line of number bytes
  reconnect,       // send client.reconnect to text ("host:port")
  set_extranonce,  // text = hex; number = extranonce2 size (0: dialect default); code 1 = "mining." form
  reject,          // reject every share with code and text
  accept,          // stop rejecting
  difficulty,      // new difficulty, sent before the next job
  job,             // send a new job now
  ping,            // send mining.ping
  stop_listening,  // close the listening socket (new connections are refused)
  listen,          // listen again on the same port
  exit,            // end the process with status code
  raw,             // send text as one line, verbatim (empty: an empty line): any hostile line a test needs
};

struct control_command {
  control_kind kind = control_kind::job;
  std::string text;
  double number = 0;
  int code = 0;
};

// One command line; nothing (and a reason in error) when it is not a command.
std::optional<control_command> parse_control_command(std::string_view line, std::string& error);

// The help text of the control commands (part of --help).
const char* control_command_help();

// Commands that every connection must act on once, in order, numbered from 1.
class control_board {
 public:
  void post(control_command command);
  // Commands numbered above seen; seen is moved to the newest.
  std::vector<control_command> since(uint64_t& seen) const;
  uint64_t newest() const;

  std::atomic<bool> silent{false};
  std::atomic<int> split_delay_ms{-1};
  std::atomic<double> difficulty{1.0};
  // Reject-everything mode: code 0 is off.
  void set_reject(int code, std::string message);
  int reject(std::string& message) const;

 private:
  mutable std::mutex lock_;
  std::vector<control_command> posted_;  // guarded by lock_
  int reject_code_ = 0;                  // guarded by lock_
  std::string reject_message_;           // guarded by lock_
};
