// Per-GPU statistics records, each with its own lock.
#include "gpu/gpu_stats.h"

#include "core/runtime.h"
#include "gpu/discovery.h"
#include "gpu/gpu_ctx.h"

namespace {
struct locked_record {
  annotated_mutex lock;
  gpu_stats_record record GUARDED_BY(lock);
};
locked_record records[gpu_max_devices];

bool in_range(int device_index) { return device_index >= 0 && device_index < gpu_max_devices; }
}  // namespace

void gpu_stats_update(int device_index, double rate_khs, uint64_t hashes_added,
                      uint64_t valid_solutions, double now_seconds) {
  if (!in_range(device_index)) return;
  locked_record& r = records[device_index];
  mutex_lock guard(r.lock);
  r.record.rate_khs = rate_khs;
  r.record.hashes += hashes_added;
  r.record.valid_solutions = valid_solutions;
  r.record.last_update = now_seconds;
}

gpu_stats_record gpu_stats_read(int device_index) {
  if (!in_range(device_index)) return {};
  locked_record& r = records[device_index];
  mutex_lock guard(r.lock);
  return r.record;
}

void gpu_stats_reset() {
  for (locked_record& r : records) {
    mutex_lock guard(r.lock);
    r.record = {};
  }
}

std::vector<api_gpu_values> gpu_api_values() {
  std::vector<api_gpu_values> out;
  for (int i = 0; i < gpu_thread_count; i++) {
    const gpu_stats_record s = gpu_stats_read(gpu_selected_device(i));
    api_gpu_values v;
    v.khs = s.rate_khs;
    v.solved = static_cast<unsigned long>(s.valid_solutions);
    v.accepted = static_cast<unsigned long>(s.valid_solutions);
    out.push_back(v);
  }
  return out;
}
