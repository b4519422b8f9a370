// The API's reply records and its command table, as plain functions of the values they print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "monitor/api_request.h"

// One preallocated reply of at most 16,384 characters (plus its NUL). Records are appended whole:
// a record that does not fit is left out with everything after it, so a reply never ends inside
// one.
class api_reply_buffer {
 public:
  static constexpr size_t capacity = 16385;
  void clear();
  bool append(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool truncated() const { return truncated_; }
  const char* text() const { return data_; }
  size_t size() const { return used_; }

 private:
  char data_[capacity] = {};
  size_t used_ = 0;
  bool truncated_ = false;
};

struct api_gpu_values {
  double khs = 0;
  unsigned long solved = 0;    // SOLV: the copy of the valid solution count
  unsigned long accepted = 0;  // ACC: the valid solution count itself
  int temperature_c = 0;
  int fan_percent = 0;
  double power_w = 0;
  int core_mhz = 0;
  int memory_mhz = 0;
  std::string bus_id;  // PCI bus id ("0000:01:00.0"); empty when unknown
};

// The program, version and protocol version every summary names.
constexpr const char* api_program_name = "vek_gpu";
constexpr const char* api_program_version = "1.4.13";
constexpr const char* api_protocol_version = "1.1";

struct api_summary_values {
  std::string algo;
  std::string pool;  // the user pool in use, without credentials; empty without one (JSON only)
  int cpus = 0;
  double khs = 0;
  int gpus = 0;
  double gkhs = 0;
  unsigned long gsolv = 0, gacc = 0, grej = 0;
  int solv = 0, acc = 0, rej = 0;
  double accmn = 0;
  double diff = 0;
  double temp = 0;
  int freq = 0;
  double uptime = 0;
  unsigned ts = 0;
};

void api_reply_summary(api_reply_buffer& out, const api_summary_values& v);
void api_reply_threads(api_reply_buffer& out, const std::vector<double>& rates);
void api_reply_gpus(api_reply_buffer& out, const std::vector<api_gpu_values>& gpus);
void api_reply_help(api_reply_buffer& out);

// Accepted shares per minute over the uptime (an uptime of 0 counts as 1 s).
double api_accepted_per_minute(int accepted, double uptime);

// What the server does after a command ran.
enum class api_outcome {
  reply,   // send the buffer (possibly empty)
  ignore,  // unknown command: close without a reply
  quit,    // send the buffer, then stop the server and exit
};

// Where the command handlers get their values and effects; the server fills it with the live ones.
struct api_environment {
  bool remote_allowed = false;
  api_summary_values (*summary)() = nullptr;
  std::vector<double> (*thread_rates)() = nullptr;
  std::vector<api_gpu_values> (*gpus)() = nullptr;
  bool (*switch_pool)(const char* url) = nullptr;
  int history_interval_s = 5;  // seconds between the hashrate samples of the status page
  size_t history_capacity = 720;
};

// True for the names of the command table (summary, threads, seturl, quit, gpus, help).
bool api_command_known(const std::string& command);

api_outcome api_run_command(const api_request& request, const api_environment& env,
                            api_reply_buffer& out);
