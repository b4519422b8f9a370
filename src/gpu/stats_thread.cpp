// The statistics threads: sampling, the window's rate and power into the GPU's record, and the
// status block printed by the leading thread.
#include "gpu/stats_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/thread_annotations.h"
#include "fee/fee_window.h"
#include "gpu/gpu_ctx.h"
#include "gpu/gpu_stats.h"
#include "gpu/stats_block.h"
#include "gpu/stats_ring.h"
#include "monitor/sensors.h"
#include "net/rewards.h"
#include "net/share_result.h"

namespace {

// Each loop pass sleeps this long, so a sample or a block falls due at most about one pass after
// its interval ends.
constexpr auto pass_interval = std::chrono::milliseconds(20);
constexpr double sample_interval_s = 1.0;
constexpr double block_interval_s = 30.0;

struct stats_slot {
  // The thread runs detached (the process may end while it runs, as every other thread does);
  // the control thread that started it waits for `running` to clear when it stops it.
  bool started = false;  // touched by the GPU's control thread only
  // done_lock and done let gpu_stats_thread_stop sleep until stats_body clears running and
  // notifies under the same lock.
  std::mutex done_lock;
  std::condition_variable done;
  bool running = false;  // guarded by done_lock
  std::atomic<bool> stop{false};
  annotated_mutex ring_lock;
  gpu_stats_ring ring GUARDED_BY(ring_lock);
};
stats_slot slots[gpu_max_devices];

// The slot whose thread prints the block; -1 until a thread takes the role, and again when the
// leading thread stops, so that another running thread takes it over.
std::atomic<int> leader{-1};

// The block's own state, used by whichever thread leads.
struct block_state {
  annotated_mutex lock;
  // With -INFINITY the first print_block call is due at once, since now minus -INFINITY is never
  // below block_interval_s.
  double last_print GUARDED_BY(lock) = -INFINITY;
  bool cpu_counted GUARDED_BY(lock) = false;
  // The CPU miner threads' hash counters as read at the last block; cpu_rate compares fresh
  // counters against them.
  std::vector<uint64_t> cpu_hashes GUARDED_BY(lock);
};
block_state block;

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The ring lock is taken because the slot's sampler may be appending while the leader reads the
// fill.
int ring_fill(int slot) {
  mutex_lock guard(slots[slot].ring_lock);
  return slots[slot].ring.fill;
}

// NVML readings of one sample; a failed reading is 0.
struct nvml_readings {
  bool power_ok = false;
  double power_w = 0;
  int temperature_c = 0, fan_percent = 0, core_mhz = 0, memory_mhz = 0;
};

// A reading as an int; 0 when the call failed (a value beyond int is no real reading either).
int reading_value(nvml_return status, unsigned value) {
  // The 1000000 bound keeps the cast to int from overflowing.
  return status == nvml::success && value <= 1000000u ? static_cast<int>(value) : 0;
}

nvml_readings read_nvml(nvml_device handle) {
  nvml_readings r;
  if (handle == nullptr) return r;
  const nvml_table& ml = nvml_api();
  unsigned value = 0;
  if (ml.device_get_power_usage && ml.device_get_power_usage(handle, &value) == nvml::success) {
    r.power_ok = true;
    // The reading is divided by 1000, milliwatts to watts: 215000 gives 215.0 W.
    r.power_w = value / 1000.0;
  }
  // Each reading has its own status, and a function missing from the table leaves its field at 0.
  nvml_return status = 0;
  if (ml.device_get_temperature) {
    status = ml.device_get_temperature(handle, nvml::temperature_gpu, &value);
    r.temperature_c = reading_value(status, value);
  }
  if (ml.device_get_fan_speed) {
    status = ml.device_get_fan_speed(handle, &value);
    r.fan_percent = reading_value(status, value);
  }
  if (ml.device_get_clock_info) {
    status = ml.device_get_clock_info(handle, nvml::clock_graphics, &value);
    r.core_mhz = reading_value(status, value);
    status = ml.device_get_clock_info(handle, nvml::clock_mem, &value);
    r.memory_mhz = reading_value(status, value);
  }
  return r;
}

// The CPU miner threads' rate since the last block (H/s); the first block only notes the counts.
double cpu_rate(double now) REQUIRES(block.lock) {
  // The CPU miner threads follow the GPU threads in thread_stats. The count is clamped to the
  // entries that exist after them: with thread_count 10, gpu_thread_count 4 and cpu_thread_count
  // 8, it is 6.
  const int first = gpu_thread_count;
  const int count = std::max(0, std::min(cpu_thread_count, thread_count - first));
  std::vector<uint64_t> hashes(static_cast<size_t>(count), 0);
  if (thread_stats)
    for (int i = 0; i < count; i++)
      hashes[static_cast<size_t>(i)] =
          thread_stats[first + i].hash_count.load(std::memory_order_relaxed);
  double rate = 0;
  const double elapsed = now - block.last_print;
  // A rate needs a baseline of the same size, so a change in the thread count gives 0 for this
  // block. A counter that did not grow adds nothing.
  if (block.cpu_counted && block.cpu_hashes.size() == hashes.size() && elapsed > 0) {
    double sum = 0;
    for (size_t i = 0; i < hashes.size(); i++)
      if (hashes[i] > block.cpu_hashes[i])
        sum += static_cast<double>(hashes[i] - block.cpu_hashes[i]);
    rate = sum / elapsed;
  }
  // The baseline is stored on every call, so each rate covers exactly the time since the previous
  // printed block.
  block.cpu_hashes = hashes;
  block.cpu_counted = true;
  return rate;
}

// The block, once every GPU still mining has at least one sample; false when it is not due yet.
bool print_block(double now) {
  mutex_lock guard(block.lock);
  // block.lock is held to the end, so last_print, the CPU baseline and the printed lines stay
  // consistent even when the leading thread changes.
  if (now - block.last_print < block_interval_s) return false;
  const int gpus = gpu_selected_count();
  for (int i = 0; i < gpus; i++)
    if (!gpu_device_disabled(gpu_contexts[i].device_index) && ring_fill(i) == 0) return false;
  const bool validating = settings.cpu_validate;
  gpu_totals_values totals;
  // Starts true and is ANDed with each GPU's maturity; any disabled GPU clears it.
  totals.mature = true;
  for (int i = 0; i < gpus; i++) {
    const gpu_ctx& ctx = gpu_contexts[i];
    // A GPU whose loop has ended has no context to report; the totals stay "still learning".
    if (gpu_device_disabled(ctx.device_index)) {
      totals.mature = false;
      continue;
    }
    const gpu_stats_record record = gpu_stats_read(ctx.device_index);
    gpu_line_values line;
    line.device = ctx.device_index;
    line.name = ctx.short_name;
    line.valid = ctx.valid_solutions.load();
    line.invalid = ctx.invalid_solutions.load();
    line.khs = record.shown_khs();
    line.power_w = record.power_w;
    line.temperature_c = record.temperature_c;
    line.fan_percent = record.fan_percent;
    line.core_mhz = record.core_mhz;
    line.memory_mhz = record.memory_mhz;
    line.mature = ring_fill(i) >= gpu_stats_ring_size;
    log_printf(LOG_HIGHLIGHT, "%s", gpu_status_line(line, validating).c_str());
    // The record's rate is in the unit its unit_code names, so it is converted to kH/s before GPUs
    // are added together.
    totals.gpu_khs += gpu_rate_in_khs(line.khs, record.unit_code);
    totals.power_w += record.power_w;
    totals.valid += line.valid;
    totals.invalid += line.invalid;
    totals.mature = totals.mature && line.mature;
  }
  totals.fee_shares = fee_shared.devfee_shares.load(std::memory_order_relaxed);
  // In mixed mode the CPU line and the combined totals replace the GPU-only totals line.
  if (settings.gpu_mode && cpu_thread_count > 0) {
    gpu_cpu_values cpu;
    cpu.hashes_per_second = cpu_rate(now);
    cpu.accepted = accepted_count.load(std::memory_order_relaxed);
    get_cpu_sensors(&cpu.temperature_c, &cpu.mhz, &cpu.power_w);
    log_printf(LOG_INFO, "%s", gpu_cpu_line(cpu, totals).c_str());
    log_printf(LOG_INFO, "%s", gpu_mixed_totals_line(totals, cpu, validating).c_str());
  } else {
    log_printf(LOG_INFO, "%s", gpu_totals_line(totals, validating).c_str());
  }
  // Set only after a block was printed, so a postponed block does not restart the 30-second
  // interval.
  block.last_print = now;
  return true;
}

class stats_sampler {
 public:
  // Baselines come from the current counters, so the first step rate measures from the thread's
  // start, not from zero.
  explicit stats_sampler(int slot) : slot_(slot), ctx_(gpu_contexts[slot]) {
    previous_hashes_ = ctx_.hashes.load();
    previous_kernel_seconds_ = ctx_.kernel_microseconds.load() / 1e6;
    last_sample_ = monotonic_seconds();
  }

  void pass(double now) {
    // Passes run about every 20 ms, but a sample is taken only once a second has passed since the
    // last one.
    if (now - last_sample_ < sample_interval_s) return;
    last_sample_ = now;
    const uint64_t hashes = ctx_.hashes.load();
    const double kernel_seconds = ctx_.kernel_microseconds.load() / 1e6;
    const nvml_readings nvml = read_nvml(ctx_.nvml_handle);
    // The last successful power reading is kept. A failed reading repeats it, and 0 is stored only
    // until the first success.
    if (nvml.power_ok) {
      good_power_ = nvml.power_w;
      have_good_power_ = true;
    }
    gpu_stats_reading reading;
    {
      stats_slot& s = slots[slot_];
      mutex_lock guard(s.ring_lock);
      s.ring.append({now, hashes, kernel_seconds, have_good_power_ ? good_power_ : 0});
      // The sample was just appended, so fill counts it. With one sample the window rate would be
      // 0, and the step rate since the previous pass (or since construction) is shown instead.
      reading.rate_khs = s.ring.fill < 2
                             ? gpu_step_rate_khs(hashes, previous_hashes_, kernel_seconds,
                                                 previous_kernel_seconds_)
                             : gpu_window_rate_khs(s.ring);
      reading.power_w = gpu_window_power_w(s.ring);
    }
    reading.temperature_c = nvml.temperature_c;
    reading.fan_percent = nvml.fan_percent;
    reading.core_mhz = nvml.core_mhz;
    reading.memory_mhz = nvml.memory_mhz;
    gpu_stats_publish(ctx_.device_index, reading, epoch_seconds());
    previous_hashes_ = hashes;
    previous_kernel_seconds_ = kernel_seconds;
  }

 private:
  int slot_;
  gpu_ctx& ctx_;
  uint64_t previous_hashes_ = 0;
  double previous_kernel_seconds_ = 0;
  double last_sample_ = 0;
  double good_power_ = 0;
  bool have_good_power_ = false;
};

void stats_body(int slot) {
  if (!keep_running.load(std::memory_order_relaxed)) return;
  stats_sampler sampler(slot);
  while (keep_running.load(std::memory_order_relaxed) && !slots[slot].stop.load()) {
    int none = -1;
    // The exchange succeeds only while leader is -1, so the first thread to pass takes the role.
    // After a leader gives it up, the next thread to pass takes it over.
    leader.compare_exchange_strong(none, slot);
    const double now = monotonic_seconds();
    sampler.pass(now);
    // Rewards are queried only after a block was actually printed and when an RPC URL is set.
    if (leader.load() == slot && print_block(now) && !settings.rpc_url.empty())
      query_rewards(settings.rpc_url.c_str(), settings.wallet.c_str(), settings.worker.c_str(), 400,
                    static_cast<uint32_t>(fee_shared.user_shares.load(std::memory_order_relaxed)));
    std::this_thread::sleep_for(pass_interval);
  }
  int self = slot;
  // Resets the role only if this slot still holds it, leaving another thread's lead alone.
  leader.compare_exchange_strong(self, -1);
  // running is cleared and notified under done_lock, so the waiter in gpu_stats_thread_stop cannot
  // miss the change.
  std::lock_guard<std::mutex> guard(slots[slot].done_lock);
  slots[slot].running = false;
  slots[slot].done.notify_all();
}

}  // namespace

void gpu_stats_thread_start(int gpu) {
  if (gpu < 0 || gpu >= gpu_max_devices) return;
  stats_slot& s = slots[gpu];
  // started is touched only by this GPU's control thread, so a second start while one runs returns
  // here.
  if (s.started) return;
  // The stop flag is cleared and the window emptied before the thread exists, so a restarted
  // thread begins a fresh window.
  s.stop.store(false);
  {
    mutex_lock guard(s.ring_lock);
    s.ring.clear();
  }
  const int device = gpu_contexts[gpu].device_index;
  {
    // running is set before the thread is created, so a stop right after the start still waits for
    // it.
    std::lock_guard<std::mutex> guard(s.done_lock);
    s.running = true;
  }
  // std::thread throws std::system_error when no thread can be created. running is then reset and
  // started stays false, so a later stop returns at once.
  try {
    std::thread(stats_body, gpu).detach();
  } catch (const std::system_error& error) {
    std::lock_guard<std::mutex> guard(s.done_lock);
    s.running = false;
    log_printf(LOG_WARNING, "[GPU %d] Failed to start stats thread (rc=%d)", device,
               error.code().value());
    return;
  }
  s.started = true;
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "[GPU %d] Stats thread started post-autotune", device);
}

void gpu_stats_thread_stop(int gpu) {
  if (gpu < 0 || gpu >= gpu_max_devices) return;
  stats_slot& s = slots[gpu];
  if (!s.started) return;
  // The loop checks the flag once per pass, so the thread leaves within about one pass plus that
  // pass's work.
  s.stop.store(true);
  std::unique_lock<std::mutex> guard(s.done_lock);
  s.done.wait(guard, [&s] { return !s.running; });
  // Cleared only after the thread has finished, so a later start launches a new one.
  s.started = false;
}
