// Reply records and the command table of the API server.
#include "monitor/api_replies.h"

#include <cstdarg>
#include <cstdio>

#include "core/log.h"

void api_reply_buffer::clear() {
  used_ = 0;
  data_[0] = '\0';
  truncated_ = false;
}

bool api_reply_buffer::append(const char* format, ...) {
  if (truncated_) return false;
  va_list args;
  va_start(args, format);
  size_t room = capacity - used_;
  int n = vsnprintf(data_ + used_, room, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= room) {
    data_[used_] = '\0';  // drop the partial record
    truncated_ = true;
    return false;
  }
  used_ += static_cast<size_t>(n);
  return true;
}

double api_accepted_per_minute(int accepted, double uptime) {
  return accepted * 60.0 / (uptime > 0 ? uptime : 1.0);
}

void api_reply_summary(api_reply_buffer& out, const api_summary_values& v) {
  out.append(
      "NAME=%s;VER=%s;API=%s;ALGO=%s;CPUS=%d;KHS=%.2f;GPUS=%d;GKHS=%.2f;GSOLV=%lu;GACC=%lu;GREJ=%"
      "lu;"
      "SOLV=%d;ACC=%d;REJ=%d;ACCMN=%.3f;DIFF=%.6f;TEMP=%.1f;FAN=%d;FREQ=%d;UPTIME=%.0f;TS=%u|",
      api_program_name, api_program_version, api_protocol_version, v.algo.c_str(), v.cpus, v.khs, v.gpus, v.gkhs, v.gsolv, v.gacc,
      v.grej, v.solv, v.acc, v.rej, v.accmn, v.diff, v.temp, 0, v.freq, v.uptime, v.ts);
}

void api_reply_threads(api_reply_buffer& out, const std::vector<double>& rates) {
  for (size_t i = 0; i < rates.size(); i++)
    if (!out.append("CPU=%d;KHS=%.2f|", static_cast<int>(i), rates[i] / 1000.0)) break;
}

void api_reply_gpus(api_reply_buffer& out, const std::vector<api_gpu_values>& gpus) {
  for (size_t i = 0; i < gpus.size(); i++) {
    const api_gpu_values& g = gpus[i];
    // BUSID closes the record so that monitoring tools can match it with the machine's GPUs.
    if (!out.append("GPU=%d;KHS=%.2f;SOLV=%lu;ACC=%lu;REJ=%lu;TEMP=%d;FAN=%d;POW=%.2f;C=%d;M=%d;BUSID=%s|",
                    static_cast<int>(i), g.khs, g.solved, g.accepted, 0ul, g.temperature_c,
                    g.fan_percent, g.power_w, g.core_mhz, g.memory_mhz, g.bus_id.c_str()))
      break;
  }
}

void api_reply_help(api_reply_buffer& out) {
  out.append("summary\nthreads\nseturl\nquit\ngpus\n|");
}

bool api_command_known(const std::string& command) {
  for (const char* name : {"summary", "threads", "seturl", "quit", "gpus", "help"})
    if (command == name) return true;
  return false;
}

api_outcome api_run_command(const api_request& request, const api_environment& env,
                            api_reply_buffer& out) {
  out.clear();
  const std::string& command = request.command;
  if (command == "summary") {
    if (env.summary) api_reply_summary(out, env.summary());
  } else if (command == "threads") {
    if (env.thread_rates) api_reply_threads(out, env.thread_rates());
  } else if (command == "gpus") {
    if (env.gpus) api_reply_gpus(out, env.gpus());
  } else if (command == "help") {
    api_reply_help(out);
  } else if (command == "seturl") {
    if (env.remote_allowed && env.switch_pool && env.switch_pool(request.parameter.c_str()))
      out.append("ok|");
  } else if (command == "quit") {
    if (!env.remote_allowed) return api_outcome::reply;
    out.append("bye|");
    return api_outcome::quit;
  } else {
    return api_outcome::ignore;
  }
  return api_outcome::reply;
}
