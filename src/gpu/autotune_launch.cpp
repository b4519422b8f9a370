// The autotuner's contact with the device: its attributes, one timed launch of the Hoohash kernel
// and the data-centre test.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "fee/fee_window.h"
#include "gpu/autotune.h"
#include "gpu/constants.h"
#include "gpu/gpu_ctx.h"

namespace {

int attribute(cu_device device, int which, int fallback) {
  int value = 0;
  if (cuda_driver().device_get_attribute(&value, which, device) != cu::success) return fallback;
  return value;
}

// The stream and the two timing events of one launch, released on every path.
struct timed_launch_resources {
  cu_stream stream = nullptr;
  cu_event start = nullptr;
  cu_event stop = nullptr;
  ~timed_launch_resources() {
    const cuda_driver_table& cu = cuda_driver();
    if (start) cu.event_destroy(start);
    if (stop) cu.event_destroy(stop);
    if (stream) cu.stream_destroy(stream);
  }
};

bool contains_ignoring_case(const std::string& text, const char* word) {
  const size_t n = strlen(word);
  for (size_t i = 0; i + n <= text.size(); i++) {
    size_t j = 0;
    while (j < n && toupper(static_cast<unsigned char>(text[i + j])) ==
                        toupper(static_cast<unsigned char>(word[j])))
      j++;
    if (j == n) return true;
  }
  return false;
}

constexpr const char* datacentre_models[] = {"A100", "H100", "V100", "TITAN V", "P100", "A800",
                                             "H800", "L40S", "H200", "B300",    "B200", "H300"};

}  // namespace

autotune_device_info autotune_read_device(cu_device device) {
  autotune_device_info info;
  char name[256] = {};
  if (cuda_driver().device_get_name(name, sizeof name, device) == cu::success)
    info.name.assign(name, strnlen(name, sizeof name));
  info.major = attribute(device, cu::attr_compute_capability_major, 0);
  info.minor = attribute(device, cu::attr_compute_capability_minor, 0);
  info.sms = std::max(1, attribute(device, cu::attr_multiprocessor_count, 1));
  info.warp_size = attribute(device, cu::attr_warp_size, 32);
  if (info.warp_size <= 0) info.warp_size = 32;
  info.max_threads_per_block = attribute(device, cu::attr_max_threads_per_block, 1024);
  info.max_threads_per_sm = attribute(device, cu::attr_max_threads_per_multiprocessor, 2048);
  info.registers_per_sm = attribute(device, cu::attr_max_registers_per_multiprocessor, 0);
  if (info.registers_per_sm <= 0) info.registers_per_sm = 65536;
  return info;
}

double time_kernel_batch(int device_index, int64_t blocks, int threads_per_block, uint64_t hashes,
                         gpu_ctx& ctx, uint64_t* hashes_done) {
  const cuda_driver_table& cu = cuda_driver();
  *hashes_done = 0;
  if (gpu_device_disabled(device_index) || cu.ctx_set_current(ctx.context) != cu::success)
    return -1;
  const auto began = std::chrono::steady_clock::now();
  timed_launch_resources r;
  if (cu.stream_create(&r.stream, 0) != cu::success) return -1;
  const bool events = cu.event_elapsed_time != nullptr &&
                      cu.event_create(&r.start, 0) == cu::success &&
                      cu.event_create(&r.stop, 0) == cu::success;
  if (!ctx.buffers_ready) return -1;
  *static_cast<volatile uint32_t*>(ctx.found.host) = gpu_found_none;
  *static_cast<volatile uint64_t*>(ctx.hash_counter.host) = 0;
  if (!ctx.module_loaded) {
    log_printf(LOG_ERR, "[GPU %d] Module not loaded in time_kernel_batch", device_index);
    return -1;
  }
  gpu_clear_abort_flag();
  cu_device_ptr job = ctx.job_device, found = ctx.found.device, result = ctx.result.device,
                counter = ctx.hash_counter.device;
  uint64_t asked = hashes;
  uint32_t mode = gpu_mode_timing;
  void* parameters[] = {&job, &found, &result, &counter, &asked, &mode};
  const size_t shared = static_cast<size_t>(gpu_shared_bytes_per_thread) * threads_per_block;
  if (events) cu.event_record(r.start, r.stream);
  cu_result status = cu.launch_kernel(ctx.hoohash_kernel, static_cast<unsigned>(blocks), 1, 1,
                                      static_cast<unsigned>(threads_per_block), 1, 1,
                                      static_cast<unsigned>(shared), r.stream, parameters, nullptr);
  if (status != cu::success) {
    if (settings.opt_debug)
      log_printf(LOG_DEBUG,
                 "[AUTOTUNE][GPU %d] cuLaunchKernel failed: %s (blocks=%d, tpb=%d, shared=%zu)",
                 device_index, cuda_error_text(status), static_cast<int>(blocks), threads_per_block,
                 shared);
    return -1;
  }
  if (events && (status = cu.event_record(r.stop, r.stream)) != cu::success) {
    if (settings.opt_debug)
      log_printf(LOG_DEBUG, "[AUTOTUNE][GPU %d] Kernel launch error: %s", device_index,
                 cuda_error_text(status));
    return -1;
  }
  if ((status = cu.stream_synchronize(r.stream)) != cu::success) {
    log_printf(LOG_ERR, "[AUTOTUNE][GPU %d] Kernel execution error: %s (blocks=%d, tpb=%d)",
               device_index, cuda_error_text(status), static_cast<int>(blocks), threads_per_block);
    return -1;
  }
  const uint64_t done = *static_cast<volatile uint64_t*>(ctx.hash_counter.host);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  float milliseconds = 0;
  if (events && cu.event_elapsed_time(&milliseconds, r.start, r.stop) == cu::success)
    seconds = milliseconds / 1000.0;
  if (done == 0) {
    log_printf(LOG_ERR, "[GPU %d] Kernel did no work (hash_counter=0, blocks=%d, tpb=%d)",
               device_index, static_cast<int>(blocks), threads_per_block);
    return -1;
  }
  *hashes_done = done;
  return seconds;
}

bool is_datacentre_gpu(const std::string& name, int major, int registers_per_sm) {
  const bool first = fee_shared.datacentre_gpu.load(std::memory_order_relaxed) == 0;
  bool datacentre = false;
  if (major >= 9) {
    if (first)
      log_printf(LOG_WARNING,
                 "Next-Gen architecture detected. Applying Data Centre optimizations.");
    datacentre = true;
  } else if (registers_per_sm > 131071) {
    log_printf(LOG_WARNING, "Data Centre class GPU detected, DevFee increase to 5.0%%");
    datacentre = true;
  } else {
    for (const char* model : datacentre_models)
      if (contains_ignoring_case(name, model)) datacentre = true;
    if (datacentre && first)
      log_printf(LOG_WARNING, "Data Centre class GPU detected, DevFee increase to 5.0%%");
  }
  if (datacentre) fee_shared.datacentre_gpu.store(1, std::memory_order_relaxed);
  return datacentre;
}
