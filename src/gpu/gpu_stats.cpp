// Per-GPU statistics records, each with its own lock.
#include "gpu/gpu_stats.h"

#include <cctype>

#include "core/runtime.h"
#include "core/thread_annotations.h"
#include "gpu/discovery.h"
#include "gpu/gpu_ctx.h"
#include "gpu/stats_ring.h"

namespace {
// Each record has its own lock, so work on one GPU's record never waits on another's.
struct locked_record {
  annotated_mutex lock;
  gpu_stats_record record GUARDED_BY(lock);
};
locked_record records[gpu_max_devices];

// Writers ignore any index outside 0 to 11, and gpu_stats_read returns zeroes for one.
bool in_range(int device_index) { return device_index >= 0 && device_index < gpu_max_devices; }
}  // namespace

void gpu_stats_update(int device_index, double rate_khs, uint64_t hashes_added,
                      uint64_t valid_solutions, double now_seconds) {
  if (!in_range(device_index)) return;
  locked_record& r = records[device_index];
  mutex_lock guard(r.lock);
  r.record.launch_rate_khs = rate_khs;
  // Hashes accumulate across launches, while the solution count is replaced by the caller's
  // running total. Both solution fields always get the same value here.
  r.record.hashes += hashes_added;
  r.record.valid_solutions = valid_solutions;
  r.record.valid_solutions_copy = valid_solutions;
  r.record.last_update = now_seconds;
}

void gpu_stats_publish(int device_index, const gpu_stats_reading& reading, double now_seconds) {
  if (!in_range(device_index)) return;
  locked_record& r = records[device_index];
  mutex_lock guard(r.lock);
  gpu_stats_record& s = r.record;
  s.hashrate = reading.rate_khs;
  s.unit_code = 0;
  // The smoothed rate is taken from the previous smoothed value and this sample, with no separate
  // history.
  s.smoothed_hashrate = gpu_smoothed_rate(s.smoothed_hashrate, reading.rate_khs);
  s.power_w = static_cast<float>(reading.power_w);
  s.temperature_c = reading.temperature_c;
  s.fan_percent = reading.fan_percent;
  s.core_mhz = reading.core_mhz;
  s.memory_mhz = reading.memory_mhz;
  s.last_update = now_seconds;
}

gpu_stats_record gpu_stats_read(int device_index) {
  if (!in_range(device_index)) return {};
  locked_record& r = records[device_index];
  mutex_lock guard(r.lock);
  // The copy is made under the lock, so the caller gets a record that no writer has half changed.
  return r.record;
}

void gpu_stats_reset() {
  for (locked_record& r : records) {
    mutex_lock guard(r.lock);
    r.record = {};
  }
}

void gpu_stats_note_device(const gpu_ctx& ctx) {
  if (!in_range(ctx.device_index)) return;
  char text[32] = {};
  // The buffer starts zeroed and the driver is offered one byte less than its size, so the text
  // always ends in a nul.
  if (cuda_driver().device_get_pci_bus_id(text, sizeof text - 1, ctx.device) != cu::success) return;
  std::string bus_id;
  // Lower-case hex, as the kernel names the device (/sys/bus/pci/devices/0000:01:00.0).
  for (const char* c = text; *c; c++) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    // A bus id holding anything but hex digits, ':' or '.' leaves whatever the record already
    // held.
    if (!isxdigit(byte) && byte != ':' && byte != '.') return;  // not a bus id: leave it out
    bus_id += static_cast<char>(tolower(byte));
  }
  locked_record& r = records[ctx.device_index];
  mutex_lock guard(r.lock);
  r.record.bus_id = bus_id;
}

api_gpu_values gpu_api_entry(const gpu_stats_record& s) {
  api_gpu_values v;
  v.khs = s.shown_khs();
  // Both counts come from fields that gpu_stats_update always sets to the same total.
  v.solved = static_cast<unsigned long>(s.valid_solutions_copy);
  v.accepted = static_cast<unsigned long>(s.valid_solutions);
  v.temperature_c = s.temperature_c;
  v.fan_percent = s.fan_percent;
  v.power_w = s.power_w;
  v.core_mhz = s.core_mhz;
  v.memory_mhz = s.memory_mhz;
  v.bus_id = s.bus_id;
  return v;
}

std::vector<api_gpu_values> gpu_api_values() {
  std::vector<api_gpu_values> out;
  // Each position below gpu_thread_count is read through the device index that gpu_selected_device
  // gives for it.
  for (int i = 0; i < gpu_thread_count; i++)
    out.push_back(gpu_api_entry(gpu_stats_read(gpu_selected_device(i))));
  return out;
}
