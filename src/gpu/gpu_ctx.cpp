// The per-GPU records, the per-device disabled flags and the GPU error lock.
#include "gpu/gpu_ctx.h"

#include <algorithm>

#include "core/settings.h"

gpu_ctx gpu_contexts[gpu_max_devices];
annotated_mutex gpu_error_lock;

namespace {
// --gpu-id accepts device indices up to 63, so the flags cover that whole range.
constexpr int disabled_flag_count = 64;
std::atomic<uint8_t> disabled_flags[disabled_flag_count];

bool known_index(int device_index) {
  return device_index >= 0 && device_index < disabled_flag_count;
}
}  // namespace

int gpu_selected_count() {
  // An empty list means device 0 alone; settings are read-only once threads run.
  const int selected = static_cast<int>(settings.gpu_ids.size());
  return selected == 0 ? 1 : std::min(selected, gpu_max_devices);
}

bool gpu_device_disabled(int device_index) {
  // An index outside the range never names a usable device.
  if (!known_index(device_index)) return true;
  return disabled_flags[device_index].load(std::memory_order_relaxed) != 0;
}

bool gpu_disable_device(int device_index) {
  if (!known_index(device_index)) return false;
  return disabled_flags[device_index].exchange(1) == 0;
}
