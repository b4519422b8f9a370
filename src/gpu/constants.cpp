// Device symbol uploads: the matrix in its two forms, the job's header and target, the tables.
#include "gpu/constants.h"

#include <cstring>
#include <vector>

#include "algo/hoohash_element.h"
#include "core/log.h"
#include "core/settings.h"
#include "gpu/driver_api.h"
#include "gpu/gpu_ctx.h"
#include "gpu/kernels/kernel_abi.h"

namespace {

// Copies bytes into a named symbol; false when the module has no such symbol.
bool write_symbol(const gpu_ctx& ctx, const char* name, const void* data, size_t bytes) {
  const cuda_driver_table& cu = cuda_driver();
  cu_device_ptr pointer = 0;
  size_t size = 0;
  if (!ctx.module || cu.module_get_global(&pointer, &size, ctx.module, name) != cu::success) return false;
  // Copy errors surface at the next checked call of the scan loop.
  cu.memcpy_htod(pointer, data, bytes < size ? bytes : size);
  return true;
}

void write_or_report(const gpu_ctx& ctx, const char* name, const void* data, size_t bytes, int gpu,
                     const char* message) {
  if (!write_symbol(ctx, name, data, bytes)) log_printf(LOG_ERR, message, gpu);
}

}  // namespace

void gpu_split_matrix(const hoohash_matrix& matrix, float hi[4096], float lo[4096]) {
  for (int i = 0; i < 4096; i++) {
    hi[i] = static_cast<float>(matrix.m[i]);
    lo[i] = static_cast<float>(matrix.m[i] - static_cast<double>(hi[i]));
  }
}

void gpu_nibble_weight_tables(float hi[16], float lo[16]) {
  for (int k = 0; k < 16; k++) {
    const double w = k * 1e-4;
    hi[k] = static_cast<float>(w);
    lo[k] = static_cast<float>(w - static_cast<double>(hi[k]));
  }
}

void gpu_prepare_scaled_matrix(const hoohash_matrix& matrix, double scaled[4096]) {
  for (int i = 0; i < 4096; i++) scaled[i] = hoohash::scaled_element(matrix.m[i]);
}

void gpu_upload_matrix(gpu_ctx& ctx, const hoohash_matrix& matrix, bool full_fp64, int gpu) {
  if (full_fp64) {
    write_or_report(ctx, "const_mat", matrix.m, sizeof matrix.m, gpu, "[GPU %d] Failed to find const_mat symbol!");
    return;
  }
  std::vector<float> hi(4096), lo(4096);
  gpu_split_matrix(matrix, hi.data(), lo.data());
  write_or_report(ctx, "const_mat_f_h", hi.data(), 4096 * sizeof(float), gpu, "[GPU %d] Failed to find const_mat_f_h symbol!");
  write_or_report(ctx, "const_mat_f_l", lo.data(), 4096 * sizeof(float), gpu, "[GPU %d] Failed to find const_mat_f_l symbol!");
  write_or_report(ctx, "d_mat_fp64_gbl", matrix.m, sizeof matrix.m, gpu, "[GPU %d] Failed to find d_mat_fp64_gbl symbol!");
  float weight_hi[16], weight_lo[16];
  gpu_nibble_weight_tables(weight_hi, weight_lo);
  write_or_report(ctx, "c_div_uv_h", weight_hi, sizeof weight_hi, gpu, "[GPU %d] Failed to find c_div_uv_h symbol!");
  write_or_report(ctx, "c_div_uv_l", weight_lo, sizeof weight_lo, gpu, "[GPU %d] Failed to find c_div_uv_l symbol!");
  // Only the images that chain their plain path on integers define the prepared matrix.
  std::vector<double> scaled(4096);
  gpu_prepare_scaled_matrix(matrix, scaled.data());
  write_symbol(ctx, gpu_prepared_matrix_symbol.name, scaled.data(), 4096 * sizeof(double));
}

void gpu_upload_job_block(gpu_ctx& ctx) {
  if (ctx.job_device) cuda_driver().memcpy_htod(ctx.job_device, &ctx.job, sizeof ctx.job);
}

void gpu_upload_hoohash_job(gpu_ctx& ctx, const hoohash_matrix& matrix, int gpu) {
  write_or_report(ctx, "c_PrevHeader", ctx.job.pre_pow_hash, 32, gpu, "[GPU %d] Failed to find c_PrevHeader symbol!");
  write_or_report(ctx, "c_Target", ctx.job.target_be, 32, gpu, "[GPU %d] Failed to find c_Target symbol!");
  gpu_upload_matrix(ctx, matrix, gpu_full_fp64_capability(ctx.capability), gpu);
  gpu_upload_job_block(ctx);
}

void gpu_upload_pepew_job(gpu_ctx& ctx, const uint8_t header80[80], const uint32_t target_le[8],
                          const hoohash_matrix& matrix, int gpu) {
  write_or_report(ctx, "c_PepewHdr76", header80, 76, gpu, "[GPU %d] PEPEW: Failed to find c_PepewHdr76 symbol!");
  uint8_t little[32], big[32];
  memcpy(little, target_le, 32);
  for (int i = 0; i < 32; i++) big[i] = little[31 - i];
  write_or_report(ctx, "c_Target", big, 32, gpu, "[GPU %d] PEPEW: Failed to find c_Target symbol!");
  gpu_upload_matrix(ctx, matrix, gpu_full_fp64_capability(ctx.capability), gpu);
  gpu_upload_job_block(ctx);
}

void gpu_set_exp_threshold(gpu_ctx& ctx, int gpu) {
  const double value = settings.exp_threshold;
  const cuda_driver_table& cu = cuda_driver();
  cu_device_ptr pointer = 0;
  size_t size = 0;
  if (!ctx.module ||
      cu.module_get_global(&pointer, &size, ctx.module, "d_exp_threshold") != cu::success) {
    if (settings.opt_debug)
      log_printf(LOG_DEBUG, "[GPU %d] d_exp_threshold not found (may be optimized out)", gpu);
    return;
  }
  // Written once per thread start, unlike the per-job symbols: a failed copy is reported now.
  const cu_result copied = cu.memcpy_htod(pointer, &value, sizeof value < size ? sizeof value : size);
  if (copied != cu::success)
    log_printf(LOG_ERR, "Failed to set exp threshold: %s", cuda_error_text(copied));
}

void gpu_clear_abort_flag() {
  cu_device current = -1;
  if (cuda_driver().ctx_get_device(&current) != cu::success) return;
  for (gpu_ctx& ctx : gpu_contexts) {
    if (ctx.device_index != current || !ctx.module_loaded) continue;
    const uint32_t zero = 0;
    write_symbol(ctx, "g_abort_flag", &zero, sizeof zero);
    return;
  }
}
