// One launch and its completion, the found-flag protocol, and a loop's set-up and end.
#include "gpu/scan_launch.h"

#include <immintrin.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "gpu/constants.h"
#include "gpu/gpu_ctx.h"
#include "gpu/gpu_stats.h"
#include "gpu/scan_loops.h"
#include "gpu/scan_math.h"
#include "gpu/stats_thread.h"

namespace {
void free_mapped(gpu_mapped_buffer& b) {
  if (b.host) cuda_driver().mem_free_host(b.host);
  b = {};
}

volatile uint32_t* found_flag(gpu_ctx& ctx) { return static_cast<volatile uint32_t*>(ctx.found.host); }

void sleep_one_microsecond() {
  const timespec pause{0, 1000};
  nanosleep(&pause, nullptr);
}
}  // namespace

void gpu_report_error(int device_index, const char* file, int line, const char* what, cu_result result) {
  const char* slash = strrchr(file, '/');
  if (slash) file = slash + 1;
  mutex_lock guard(gpu_error_lock);
  if (gpu_disable_device(device_index))
    log_printf(LOG_ERR, "[GPU %d] %s:%d - %s - Error: %s", device_index, file, line, what, cuda_error_text(result));
}

bool gpu_time_limit_reached(time_t started) {
  return settings.time_limit > 0 && time(nullptr) - started >= settings.time_limit;
}

void gpu_park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(10));
}

bool gpu_loop_begin(gpu_ctx& ctx, gpu_loop_resources& resources) {
  const cuda_driver_table& cu = cuda_driver();
  cu_result r = cu.ctx_set_current(ctx.context);
  if (r == cu::success) r = cu.stream_create(&resources.stream, 0);
  if (r == cu::success) r = cu.event_create(&resources.event, cu::event_disable_timing);
  if (r == cu::success && ctx.job_device == 0) r = cu.mem_alloc(&ctx.job_device, sizeof(gpu_job_block));
  if (r != cu::success) {
    gpu_report_error(ctx.device_index, __FILE__, __LINE__, "GPU loop set-up", r);
    return false;
  }
  if (ctx.nonces_per_launch == 0) ctx.nonces_per_launch = gpu_initial_nonces_per_launch;
  if (ctx.hash_counter.host) *static_cast<volatile uint64_t*>(ctx.hash_counter.host) = 0;
  return true;
}

bool gpu_run_launch(gpu_ctx& ctx, cu_function function, const gpu_loop_resources& resources,
                    gpu_launch_geometry geometry, const gpu_error_labels& labels, uint64_t* hashes,
                    double* seconds) {
  const cuda_driver_table& cu = cuda_driver();
  if (!ctx.buffers_ready) {
    gpu_report_error(ctx.device_index, __FILE__, __LINE__, labels.launch, cu::error_out_of_memory);
    return false;
  }
  *found_flag(ctx) = gpu_found_none;
  memset(ctx.result.host, 0, sizeof(gpu_result_record));
  *static_cast<volatile uint64_t*>(ctx.hash_counter.host) = 0;
  const auto start = std::chrono::steady_clock::now();
  gpu_clear_abort_flag();

  cu_device_ptr job = ctx.job_device, found = ctx.found.device, result = ctx.result.device,
                counter = ctx.hash_counter.device;
  uint64_t nonces = ctx.nonces_per_launch;
  uint32_t mode = gpu_mode_mining;
  void* parameters[] = {&job, &found, &result, &counter, &nonces, &mode};
  const unsigned shared = gpu_shared_bytes_per_thread * geometry.threads_per_block;
  cu_result r = cu.launch_kernel(function, geometry.blocks, 1, 1, geometry.threads_per_block, 1, 1,
                                 shared, resources.stream, parameters, nullptr);
  if (r != cu::success) {
    gpu_report_error(ctx.device_index, __FILE__, __LINE__, labels.launch, r);
    return false;
  }
  r = cu.event_record(resources.event, resources.stream);
  if (r == cu::success) {
    while ((r = cu.event_query(resources.event)) == cu::error_not_ready) sleep_one_microsecond();
  }
  if (r != cu::success) {
    gpu_report_error(ctx.device_index, __FILE__, __LINE__, labels.execution, r);
    return false;
  }
  if (gpu_device_disabled(ctx.device_index)) return false;
  *hashes = *static_cast<volatile uint64_t*>(ctx.hash_counter.host);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (labels.launch_count->fetch_add(1) + 1 >= 50) {
    labels.launch_count->store(0);
    if (settings.opt_debug && *seconds > 0)
      log_printf(LOG_DEBUG, labels.timing_line, ctx.device_index, *seconds * 1000,
                 static_cast<unsigned long long>(*hashes), *hashes / *seconds);
  }
  ctx.hashes.fetch_add(*hashes);
  ctx.kernel_microseconds.fetch_add(static_cast<uint64_t>(*seconds * 1000000));
  return true;
}

void gpu_after_launch(gpu_ctx& ctx, int gpu_index, gpu_launch_geometry geometry, uint64_t hashes,
                      double seconds) {
  ctx.job.nonce_base += gpu_nonce_advance(ctx.nonces_per_launch, geometry.blocks, geometry.threads_per_block);
  gpu_upload_job_block(ctx);
  if (thread_stats) thread_stats[gpu_index].hash_count.fetch_add(hashes, std::memory_order_relaxed);
  if (seconds > 0) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    gpu_stats_update(ctx.device_index, hashes / seconds / 1000, hashes, ctx.valid_solutions.load(), now);
  }
  ctx.nonces_per_launch = gpu_next_nonces_per_launch(ctx.nonces_per_launch, seconds, hashes);
  if (settings.slow_cpu && !restart_flag(gpu_index).load(std::memory_order_relaxed))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool gpu_take_result(gpu_ctx& ctx, gpu_result_record* result) {
  volatile uint32_t* flag = found_flag(ctx);
  for (int spins = 0; *flag == gpu_found_writing && spins < 500; spins++) _mm_pause();
  const bool complete = *flag == gpu_found_complete;
  if (complete) memcpy(result, ctx.result.host, sizeof *result);
  memset(ctx.result.host, 0, sizeof(gpu_result_record));
  *flag = gpu_found_none;
  return complete;
}

int gpu_launch_pass(gpu_ctx& ctx, int gpu_index, cu_function function, gpu_loop_resources& resources,
                    gpu_launch_geometry geometry, const gpu_error_labels& labels, time_t started,
                    const std::function<void(const gpu_result_record&)>& on_result) {
  uint64_t hashes = 0;
  double seconds = 0;
  if (!gpu_run_launch(ctx, function, resources, geometry, labels, &hashes, &seconds)) return gpu_loop_end(ctx, resources);
  gpu_result_record result;
  if (gpu_take_result(ctx, &result)) on_result(result);
  gpu_after_launch(ctx, gpu_index, geometry, hashes, seconds);
  if (gpu_time_limit_reached(started)) {
    gpu_loop_end(ctx, resources);
    return gpu_loop_time_up;
  }
  if (gpu_device_disabled(ctx.device_index)) {
    log_printf(LOG_WARNING, labels.disabled_line, ctx.device_index);
    return gpu_loop_end(ctx, resources);
  }
  return -1;
}

int gpu_loop_end(gpu_ctx& ctx, gpu_loop_resources& resources) {
  gpu_stats_thread_stop(static_cast<int>(&ctx - gpu_contexts));
  const cuda_driver_table& cu = cuda_driver();
  cu.ctx_set_current(ctx.context);
  if (ctx.module_loaded) {
    cu.module_unload(ctx.module);
    ctx.module = nullptr;
    ctx.hoohash_kernel = ctx.pepew_kernel = nullptr;
    ctx.module_loaded = false;
  }
  if (resources.event) cu.event_destroy(resources.event);
  if (resources.stream) cu.stream_destroy(resources.stream);
  resources = {};
  free_mapped(ctx.found);
  free_mapped(ctx.result);
  free_mapped(ctx.hash_counter);
  free_mapped(ctx.spare);
  ctx.buffers_ready = false;
  if (ctx.job_device) cu.mem_free(ctx.job_device);
  ctx.job_device = 0;
  return 1;
}
