// One-time GPU preparation: checks, driver and NVML start, and each selected GPU made ready.
#include "gpu/prepare.h"

#include <cstdio>
#include <mutex>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "gpu/clock_steps.h"
#include "gpu/core_reservation.h"
#include "gpu/device_names.h"
#include "gpu/discovery.h"
#include "gpu/gpu_ctx.h"
#include "gpu/gpu_stats.h"
#include "gpu/mapped_buffers.h"
#include "gpu/module_loader.h"

namespace {

// Every selected index names a device the driver has.
void check_selection() {
  int count = 0;
  std::string reason;
  if (!gpu_device_count(&count, &reason)) {
    printf("[GPU] cudaGetDeviceCount failed: %s\n", reason.c_str());
    fflush(stdout);
    cleanup_and_exit(1);
  }
  for (int gpu = 0; gpu < gpu_selected_count(); gpu++) {
    const int device = gpu_selected_device(gpu);
    if (device < count) continue;
    printf("[GPU] Requested device id %d does not exist (only %d device(s) available)\n", device,
           count);
    fflush(stdout);
    cleanup_and_exit(1);
  }
}

// Retains the device's primary context, makes it current here and reads the capability.
bool select_device(int gpu, gpu_ctx& ctx) {
  const cuda_driver_table& cu = cuda_driver();
  cu_result result = cu.device_get(&ctx.device, ctx.device_index);
  if (result == cu::success) result = cu.primary_ctx_retain(&ctx.context, ctx.device);
  if (result == cu::success) result = cu.ctx_set_current(ctx.context);
  int major = 0, minor = 0;
  if (result == cu::success)
    result = cu.device_get_attribute(&major, cu::attr_compute_capability_major, ctx.device);
  if (result == cu::success)
    result = cu.device_get_attribute(&minor, cu::attr_compute_capability_minor, ctx.device);
  if (result != cu::success) {
    log_printf(LOG_ERR, "[GPU %d] Could not make CUDA device %d current: %s", gpu, ctx.device_index,
               cuda_error_text(result));
    return false;
  }
  ctx.capability = major * 10 + minor;
  return true;
}

bool prepare_gpu(int gpu) {
  gpu_ctx& ctx = gpu_contexts[gpu];
  ctx.device_index = gpu_selected_device(gpu);
  // Messages name the CUDA device, as the scan loop's do, so --gpu-id 2,3 reads the same everywhere.
  if (!select_device(ctx.device_index, ctx) || !gpu_load_kernel_module(ctx.device_index, ctx)) return false;
  // A GPU without its buffers still starts; its control thread finds buffers_ready clear.
  if (!gpu_alloc_mapped_buffers(ctx)) fprintf(stderr, "alloc_mining_job_buffers failed\n");
  gpu_resolve_nvml_identity(ctx);
  gpu_stats_note_device(ctx);
  gpu_apply_clock_steps(gpu);
  return true;
}

void prepare_all() {
  gpu_list_devices();
  check_selection();
  if (settings.pin_gpu_threads) gpu_log_core_reservation(gpu_selected_count());
  const cu_result init = cuda_driver().init(0);
  if (init != cu::success) {
    log_printf(LOG_ERR, "Failed to initialize CUDA driver API: %s", cuda_error_text(init));
    cleanup_and_exit(1);
  }
  gpu_nvml_ready();
  gpu_stats_reset();
  for (int gpu = 0; gpu < gpu_selected_count(); gpu++) {
    if (prepare_gpu(gpu)) continue;
    log_printf(LOG_ERR, "[GPU %d] Failed to load kernel module, exiting", gpu_selected_device(gpu));
    cleanup_and_exit(1);
  }
  gpu_apply_fan_settings();
}

}  // namespace

void gpu_prepare_once() {
  static std::once_flag once;
  std::call_once(once, prepare_all);
}
