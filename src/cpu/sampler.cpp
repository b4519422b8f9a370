// The periodic CPU sampler behind the "Rolling hashrate" line.
#include "cpu/sampler.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "cpu/thread_scaling.h"
#include "fee/fee_window.h"
#include "monitor/sensors.h"
#include "net/rewards.h"

sampler_state cpu_sampler;

namespace {

double wall_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

std::atomic<sampler_clock_fn> sampler_clock{wall_seconds};

void reading_text(char* out, size_t size, const char* format, double value) {
  if (value > 0)
    snprintf(out, size, format, value);
  else
    snprintf(out, size, "???");
}

}  // namespace

void set_sampler_clock(sampler_clock_fn clock) {
  sampler_clock.store(clock ? clock : wall_seconds);
}

bool sampler_take_sample(sampler_state& s, double now, int threads, thread_stat* stats,
                         double* total, double interval) {
  // A wall clock set backwards restarts the interval instead of silencing the sampler until it catches up.
  if (s.last_sample_time == 0 || now < s.last_sample_time) s.last_sample_time = now;
  double elapsed = now - s.last_sample_time;
  if (elapsed < interval || elapsed <= 0) return false;
  if (threads < 0) threads = 0;
  if (s.prev_hash_count.size() < static_cast<size_t>(threads)) s.prev_hash_count.resize(threads, 0);
  double sum = 0;
  for (int i = 0; i < threads; i++) {
    uint64_t count = stats[i].hash_count.load(std::memory_order_relaxed);
    double rate = static_cast<double>(count - s.prev_hash_count[i]) / elapsed;
    std::atomic_ref<double>(stats[i].hashrate).store(rate, std::memory_order_relaxed);
    s.prev_hash_count[i] = count;
    sum += rate;
  }
  s.last_sample_time = now;
  *total = sum;
  return true;
}

bool sampler_should_report(int k, bool hoohash, bool xelis) { return k > 2 || hoohash || xelis; }

int format_rolling_line(char* out, size_t size, double total, double temp_c, double mhz,
                        double power_w) {
  char clock[32], temp[32], power[32];
  reading_text(clock, sizeof clock, "%.1f MHz", mhz);
  reading_text(temp, sizeof temp,
               "%.1f\xC2\xB0"
               "C",
               temp_c);
  reading_text(power, sizeof power, "%.2f W", power_w);
  if (total < 1000)
    return snprintf(out, size,
                    "\033[01;36mRolling hashrate: %.2f H/s | CPU: %s | Temp: %s | Power: %s", total,
                    clock, temp, power);
  char unit;
  double scaled;
  if (total < 1e6) {
    unit = 'K';
    scaled = total / 1e3;
  } else if (total < 1e9) {
    unit = 'M';
    scaled = total / 1e6;
  } else if (total < 1e12) {
    unit = 'G';
    scaled = total / 1e9;
  } else {
    unit = 'T';
    scaled = total / 1e12;
  }
  char efficiency[32];
  if (power_w > 0)
    snprintf(efficiency, sizeof efficiency, "%.2f H/W", total / power_w);
  else
    snprintf(efficiency, sizeof efficiency, "???");
  return snprintf(
      out, size,
      "\033[01;36mRolling hashrate:  %.2f %cH/s | CPU: %s | Temp: %s | Power: %s | Eff: %s", scaled,
      unit, clock, temp, power, efficiency);
}

void scaling_controller(int threads) {
  if (settings.gpu_mode) return;
  std::unique_lock<std::mutex> guard(cpu_sampler.lock, std::try_to_lock);
  if (!guard.owns_lock()) return;
  if (thread_stats == nullptr) return;
  double now = sampler_clock.load()();
  double total = 0;
  if (!sampler_take_sample(cpu_sampler, now, threads, thread_stats, &total)) return;

  if (thread_scaling.scaling_enabled && modes.xel_mode) {
    scaling_inputs in;
    in.total = total;
    in.now = now;
    in.fee_window = fee_window_active.load(std::memory_order_relaxed) != 0 ||
                    (settings.xel_ws_solo && solo_fee_window_running());
    scaling_step(thread_scaling, in);
  }

  int k = cpu_sampler.report_counter++;
  if (!sampler_should_report(k, settings.opt_vek, modes.xel_mode)) return;

  double temp = 0, mhz = 0, power = 0;
  get_cpu_sensors(&temp, &mhz, &power);
  char line[512];
  format_rolling_line(line, sizeof line, total, temp, mhz, power);
  log_printf(LOG_INFO, "%s", line);

  if (!settings.rpc_url.empty()) {
    query_rewards(settings.rpc_url.c_str(), settings.wallet.c_str(), settings.worker.c_str(), 400,
                  static_cast<uint32_t>(fee_shared.user_shares.load(std::memory_order_relaxed)));
  }
  cpu_sampler.report_counter = 0;
}
