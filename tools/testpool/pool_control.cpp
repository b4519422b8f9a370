// Parsing of control commands and the board that hands them to the connections.
#include "pool_control.h"

#include <cstdlib>
#include <sstream>

namespace {

bool to_number(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end && *end == '\0';
}

bool to_int(const std::string& text, int& out) {
  double value = 0;
  if (!to_number(text, value) || value != static_cast<int>(value)) return false;
  out = static_cast<int>(value);
  return true;
}

bool is_hex(const std::string& text) {
  if (text.empty() || text.size() % 2) return false;
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

std::optional<control_command> parse_control_command(std::string_view line, std::string& error) {
  std::istringstream in{std::string(line)};
  std::string word;
  if (!(in >> word)) {
    error = "empty command";
    return std::nullopt;
  }
  control_command command;
  if (word == "raw") {
    // The rest of the line after one separator, spaces and all.
    const size_t at = line.find("raw");
    std::string_view rest = line.substr(at + 3);
    if (!rest.empty()) rest.remove_prefix(1);
    command.kind = control_kind::raw;
    command.text = std::string(rest);
    return command;
  }
  std::vector<std::string> args;
  for (std::string arg; in >> arg;) args.push_back(arg);
  auto fail = [&](const char* why) -> std::optional<control_command> {
    error = word + ": " + why;
    return std::nullopt;
  };
  struct simple {
    const char* name;
    control_kind kind;
  };
  static const simple simple_commands[] = {
      {"silent", control_kind::silent}, {"talk", control_kind::talk},     {"drop", control_kind::drop},
      {"garbage", control_kind::garbage}, {"accept", control_kind::accept}, {"job", control_kind::job},
      {"ping", control_kind::ping}, {"stop-listening", control_kind::stop_listening},
      {"listen", control_kind::listen},
  };
  for (const auto& s : simple_commands) {
    if (word == s.name) {
      if (!args.empty()) return fail("takes no argument");
      command.kind = s.kind;
      return command;
    }
  }
  if (word == "split") {
    command.kind = control_kind::split;
    if (args.size() != 1) return fail("needs a pause in ms or \"off\"");
    if (args[0] == "off") {
      command.number = -1;
    } else if (!to_number(args[0], command.number) || command.number < 0) {
      return fail("bad pause");
    }
    return command;
  }
  if (word == "oversized") {
    command.kind = control_kind::oversized;
    command.number = 20000;
    if (args.size() > 1 || (args.size() == 1 && (!to_number(args[0], command.number) || command.number < 16)))
      return fail("needs a size of at least 16 bytes");
    return command;
  }
  if (word == "reconnect") {
    command.kind = control_kind::reconnect;
    int port = 0;
    size_t colon = args.size() == 1 ? args[0].rfind(':') : std::string::npos;
    if (colon == std::string::npos || colon == 0 || !to_int(args[0].substr(colon + 1), port) || port <= 0 ||
        port > 65535)
      return fail("needs host:port");
    command.text = args[0];
    return command;
  }
  if (word == "set-extranonce" || word == "mining-set-extranonce") {
    command.kind = control_kind::set_extranonce;
    command.code = word == "mining-set-extranonce" ? 1 : 0;
    int size = 0;
    if (args.empty() || args.size() > 2 || !is_hex(args[0]) || (args.size() == 2 && !to_int(args[1], size)) ||
        size < 0 || size > 32)
      return fail("needs hex and an optional extranonce2 size");
    command.text = args[0];
    command.number = size;
    return command;
  }
  if (word == "reject") {
    command.kind = control_kind::reject;
    if (args.size() < 2 || !to_int(args[0], command.code) || command.code == 0)
      return fail("needs a non-zero code and a message");
    for (size_t i = 1; i < args.size(); i++) command.text += (i > 1 ? " " : "") + args[i];
    return command;
  }
  if (word == "difficulty") {
    command.kind = control_kind::difficulty;
    if (args.size() != 1 || !to_number(args[0], command.number) || !(command.number > 0))
      return fail("needs a positive number");
    return command;
  }
  if (word == "exit") {
    command.kind = control_kind::exit;
    if (args.size() > 1 || (args.size() == 1 && !to_int(args[0], command.code))) return fail("bad status");
    return command;
  }
  error = "unknown command " + word;
  return std::nullopt;
}

const char* control_command_help() {
  return "Control commands (stdin or --control-file, one per line):\n"
         "  silent | talk                 stop / resume sending and answering\n"
         "  drop                          close every connection\n"
         "  split MS | split off          send each line in two writes, MS apart\n"
         "  garbage                       send one line that is not JSON\n"
         "  oversized [BYTES]             send one line of BYTES bytes (default 20000)\n"
         "  reconnect HOST:PORT           send client.reconnect\n"
         "  set-extranonce HEX [SIZE]     send set_extranonce (no prefix)\n"
         "  mining-set-extranonce HEX [SIZE]  send mining.set_extranonce\n"
         "  reject CODE MESSAGE           reject every share with this error | accept\n"
         "  difficulty D                  new difficulty before the next job\n"
         "  job | ping                    send a job / a mining.ping now\n"
         "  stop-listening | listen       refuse new connections / accept again\n"
         "  exit [STATUS]                 end the pool\n"
         "  raw [TEXT]                    send TEXT verbatim as one line (none: an empty line)\n";
}

void control_board::post(control_command command) {
  std::lock_guard<std::mutex> guard(lock_);
  posted_.push_back(std::move(command));
}

std::vector<control_command> control_board::since(uint64_t& seen) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<control_command> out;
  for (uint64_t i = seen; i < posted_.size(); i++) out.push_back(posted_[i]);
  seen = posted_.size();
  return out;
}

uint64_t control_board::newest() const {
  std::lock_guard<std::mutex> guard(lock_);
  return posted_.size();
}

void control_board::set_reject(int code, std::string message) {
  std::lock_guard<std::mutex> guard(lock_);
  reject_code_ = code;
  reject_message_ = std::move(message);
}

int control_board::reject(std::string& message) const {
  std::lock_guard<std::mutex> guard(lock_);
  message = reject_message_;
  return reject_code_;
}
