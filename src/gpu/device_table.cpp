// The device table: every CUDA device with its capability, memory, multiprocessors and FP64 rate.
#include <algorithm>
#include <cstdio>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "fee/fee_window.h"
#include "gpu/discovery.h"
#include "gpu/driver_loader.h"

namespace {

// Bound on the devices listed, whatever count the driver reports.
constexpr int listed_device_limit = 64;

// Zero fields and an empty name mean the matching driver query failed.
struct device_facts {
  std::string name;
  int major = 0, minor = 0;
  int memory_mib = 0;
  int multiprocessors = 0;
  int fp64_ratio = 0;  // single-to-double performance ratio (1/N)
};

// A failed query yields 0, which then prints as such in the table.
int attribute(cu_device device, int which) {
  int value = 0;
  if (cuda_driver().device_get_attribute(&value, which, device) != cu::success) return 0;
  return value;
}

device_facts read_device(cu_device device) {
  const cuda_driver_table& cu = cuda_driver();
  device_facts facts;
  char name[256] = {};
  // The name stays empty when the driver call fails; the shortened length keeps the buffer
  // NUL-terminated.
  if (cu.device_get_name(name, sizeof name - 1, device) == cu::success)
    facts.name = loader_message(name, sizeof name);
  facts.major = attribute(device, cu::attr_compute_capability_major);
  facts.minor = attribute(device, cu::attr_compute_capability_minor);
  size_t bytes = 0;
  if (cu.device_total_mem(&bytes, device) == cu::success)
    facts.memory_mib = static_cast<int>(bytes >> 20);
  facts.multiprocessors = attribute(device, cu::attr_multiprocessor_count);
  // Printed as 1/N; a failed query shows as 1/0.
  facts.fp64_ratio = attribute(device, cu::attr_single_to_double_precision_perf_ratio);
  return facts;
}

// The CUDA device index is looked up among the selected ids by linear search.
bool is_selected(int device_index) {
  const std::vector<int>& ids = settings.gpu_ids;
  return std::find(ids.begin(), ids.end(), device_index) != ids.end();
}

}  // namespace

bool gpu_device_count(int* count, std::string* reason) {
  if (!cuda_driver_load(reason)) return false;
  const cuda_driver_table& cu = cuda_driver();
  // Counting is done only after init succeeds; either failure gives one error text.
  cu_result result = cu.init(0);
  if (result == cu::success) result = cu.device_get_count(count);
  if (result != cu::success) {
    *reason = cuda_error_text(result);
    return false;
  }
  return true;
}

void gpu_list_devices() {
  int count = 0;
  std::string reason;
  if (!gpu_device_count(&count, &reason)) {
    // The failure goes straight to stdout and is flushed, bypassing the logger.
    printf("[GPU] cudaGetDeviceCount failed: %s\n", reason.c_str());
    fflush(stdout);
    return;
  }
  if (settings.opt_debug) log_printf(LOG_DEBUG, "[GPU] Detected %d CUDA device(s):", count);
  // The loop stops at 64 devices even when the driver reports more.
  for (int index = 0; index < std::min(count, listed_device_limit); index++) {
    cu_device device = 0;
    // A device the driver cannot return is skipped without a line in the table.
    if (cuda_driver().device_get(&device, index) != cu::success) continue;
    const device_facts f = read_device(device);
    // Unselected devices are listed with the "(Unused)" tag and are not reported to the fee
    // accounting.
    if (!is_selected(index)) {
      log_printf(LOG_INFO,
                 "(Unused)  GPU %d: \033[22;37m %s (Compute %d.%d, %d MB global mem, %d SMs, 1/%d "
                 "FP64 capability)",
                 index, f.name.c_str(), f.major, f.minor, f.memory_mib, f.multiprocessors,
                 f.fp64_ratio);
      continue;
    }
    log_printf(LOG_INFO,
               "GPU %d: %s (Compute %d.%d, %d MB global mem, %d SMs, 1/%d FP64 capability)", index,
               f.name.c_str(), f.major, f.minor, f.memory_mib, f.multiprocessors, f.fp64_ratio);
    // CPU threads mine beside the GPUs in vek_xpu or when --gpu-cpu-threads was given.
    devfee_note_gpu_fp64(f.fp64_ratio, settings.xpu_mode || settings.gpu_cpu_threads > 0);
  }
}
