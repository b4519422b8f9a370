// The live values behind the API commands and the pool switch of `seturl`.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include "core/host_files.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/url_rules.h"
#include "fee/fee_window.h"
#include "monitor/api_hooks.h"
#include "monitor/sensor_files.h"
#include "net/failover.h"
#include "net/session.h"
#include "net/share_result.h"
#include "net/stratum_ctx.h"
#include "net/work.h"

namespace {

std::atomic<int64_t> api_start_ms{0};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Written during start-up before the API thread exists, read-only afterwards.
api_gpu_source gpu_source = nullptr;

}  // namespace

void api_set_gpu_source(api_gpu_source source) { gpu_source = source; }

void api_note_start_time() { api_start_ms.store(now_ms()); }

std::vector<api_gpu_values> api_live_gpus() {
  if (gpu_source == nullptr) return {};
  return gpu_source();
}

std::vector<double> api_live_thread_rates() {
  std::vector<double> rates;
  if (thread_hashrates == nullptr) return rates;
  mutex_lock guard(thread_hashrates_lock);
  rates.assign(thread_hashrates, thread_hashrates + (thread_count > 0 ? thread_count : 0));
  return rates;
}

api_summary_values api_live_summary() {
  api_summary_values v;
  v.algo = stratum_algo_name();
  if (!settings.benchmark_mode) v.pool = url_without_credentials(pool_url_get());
  v.cpus = thread_count;
  v.khs = static_cast<double>(total_hashrate.load(std::memory_order_relaxed)) / 1000.0;
  for (const api_gpu_values& g : api_live_gpus()) {
    v.gpus++;
    v.gkhs += g.khs;
    v.gsolv += g.solved;
  }
  uint32_t accepted = accepted_count.load(std::memory_order_relaxed);
  uint32_t rejected = rejected_count.load(std::memory_order_relaxed);
  v.gacc = accepted;
  v.grej = rejected;
  v.solv = static_cast<int>(solved_count.load(std::memory_order_relaxed));
  v.acc = static_cast<int>(accepted);
  v.rej = static_cast<int>(rejected);
  int64_t start = api_start_ms.load();
  v.uptime = start > 0 ? static_cast<double>((now_ms() - start) / 1000) : 0;
  v.accmn = api_accepted_per_minute(v.acc, v.uptime);
  double network = net_diff.load(std::memory_order_relaxed);
  if (network > 0) {
    v.diff = network;
  } else {
    mutex_lock guard(stratum.work_lock);
    v.diff = stratum.next_diff;
  }
  v.temp = api_cpu_temperature();
  v.freq = api_cpu_frequency_khz();
  v.ts = static_cast<unsigned>(time(nullptr));
  return v;
}

bool api_switch_pool(const char* url) {
  std::string first;
  std::vector<std::string> pieces = split_url_list(url ? url : "");
  if (!pieces.empty()) first = pieces[0];
  struct pool_url parsed = parse_primary_url(first);
  // A run-time switch changes the pool only: a new identity or a different protocol (the node
  // websocket) would need a restart, and a bad URL must not end the miner as it does on the command
  // line.
  bool stratum_scheme = starts_with_nocase(parsed.url, "stratum+tcp://") ||
                        starts_with_nocase(parsed.url, "stratum+tcps://");
  if (first.empty() || parsed.status != url_check::ok || !stratum_scheme || parsed.has_user ||
      first.size() > 255) {
    log_printf(LOG_WARNING, "API: seturl refused (not a stratum URL without credentials)");
    return false;
  }
  pool_url_set(parsed.url);
  backup_active.store(false);  // the new URL is the pool to stay on
  reconnect_requested.store(true);
  if (settings.same_stratum) fee_shared.fee_reconnect.store(1);
  log_printf(LOG_INFO, "API: switching pool to %s", parsed.url.c_str());
  return true;
}

double api_cpu_temperature() {
  static const char* const candidates[] = {
      "/sys/devices/platform/coretemp.0/hwmon/hwmon1/temp1_input",
      "/sys/class/hwmon/hwmon1/temp1_input",
      "/sys/class/hwmon/hwmon0/temp1_input",
      "/sys/devices/platform/coretemp.0/hwmon/hwmon0/temp2_input",
      "/sys/class/hwmon/hwmon0/temp2_input",
      "/sys/class/hwmon/hwmon0/device/temp1_input",
  };
  for (const char* path : candidates) {
    if (access(host_path(path).c_str(), F_OK) != 0) continue;  // not there: try the next
    long long millidegrees = 0;
    return read_decimal(path, millidegrees) ? millidegrees / 1000.0 : 0;
  }
  return 0;
}

int api_cpu_frequency_khz() {
  long long khz = 0;
  if (!read_decimal("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq", khz)) return 0;
  return khz > 0 && khz < 2147483647 ? static_cast<int>(khz) : 0;
}
