// The Hoohash GPU loop: smoke test, preparation, job uploads, launches and CPU validation.
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "algo/hoohash.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "gpu/autotune.h"
#include "gpu/constants.h"
#include "gpu/discovery.h"
#include "gpu/gpu_ctx.h"
#include "gpu/overrides.h"
#include "gpu/prepare.h"
#include "gpu/scan_launch.h"
#include "gpu/scan_loops.h"
#include "gpu/scan_math.h"
#include "gpu/smoke.h"
#include "gpu/stats_thread.h"
#include "net/work.h"

namespace {

std::atomic<unsigned> hoohash_launches{0};
constexpr gpu_error_labels hoohash_labels{"cuLaunchKernel in main loop", "Kernel execution", "Reading results",
                                          "[GPU %d] Kernel: time=%0.3f ms, chunk_hashes=%llu, hashes_per_sec=%0.1f",
                                          &hoohash_launches, "[GPU %d] This GPU was disabled due to errors"};


// The autotuner's geometry for the job just uploaded; 256 threads a block and 4 blocks a
// multiprocessor when it has none (no loaded module).
gpu_launch_geometry tuned_geometry(const gpu_ctx& ctx, int device, const hoohash_matrix& matrix) {
  const autotune_result tuned = gpu_autotune(device, matrix);
  if (tuned.threads_per_block > 0 && tuned.num_blocks > 0)
    return {static_cast<unsigned>(tuned.num_blocks), static_cast<unsigned>(tuned.threads_per_block)};
  int sms = 0;
  cuda_driver().device_get_attribute(&sms, cu::attr_multiprocessor_count, ctx.device);
  return {static_cast<unsigned>(4 * (sms > 0 ? sms : 1)), 256};
}

struct hoohash_loop {
  hoohash_loop(int index, gpu_ctx& context, work& own) : gpu_index(index), device_index(gpu_selected_device(index)), ctx(context), w(own) {}

  int gpu_index;
  int device_index;
  gpu_ctx& ctx;
  work& w;
  gpu_loop_resources resources;
  gpu_overrides overrides;
  bool overridden = false;
  gpu_launch_geometry geometry;
  std::unique_ptr<hoohash_matrix> matrix = std::make_unique<hoohash_matrix>();
  bool first_job = true;

  // The CUDA device index, known before preparation fills ctx in.
  int device() const { return device_index; }

  // Copies the current work, fills the job block and uploads the job.
  void take_job() {
    {
      mutex_lock guard(current_work_lock);
      w = current_work;
    }
    memcpy(ctx.job.pre_pow_hash, w.header.data(), 32);
    memcpy(&ctx.job.timestamp, w.header.data() + 32, 8);
    memcpy(ctx.job.target_be, w.target_be.data(), 32);
    if (settings.slow_cpu && w.matrix.size() == static_cast<size_t>(hoohash_dim * hoohash_dim))
      memcpy(matrix->m, w.matrix.data(), sizeof matrix->m);
    else
      hoohash_generate_matrix(ctx.job.pre_pow_hash, matrix.get());
    ctx.job.job_counter++;
    ctx.job.nonce_base = gpu_nonce_random() + static_cast<uint64_t>(gpu_index) * gpu_nonce_base_spacing;
    gpu_upload_hoohash_job(ctx, *matrix, device());
    if (first_job && !overridden) geometry = tuned_geometry(ctx, device(), *matrix);
    first_job = false;
    restart_flag(gpu_index).store(0, std::memory_order_relaxed);
  }

  void apply_overrides() {
    geometry = {static_cast<unsigned>(overrides.blocks), static_cast<unsigned>(overrides.threads_per_block)};
    if (overrides.force_hashes && overrides.hashes != 0) ctx.nonces_per_launch = overrides.hashes;
  }

  // The CPU recomputes a reported nonce; only an identical digest is passed on.
  void handle_result(const gpu_result_record& result) {
    log_printf(LOG_INFO, "\033[32m[GPU %d] Solution found! Nonce=%llu ", device(),
               static_cast<unsigned long long>(result.nonce));
    memcpy(w.pow_hash.data(), result.digest, 32);
    w.nonce = result.nonce;
    if (settings.cpu_validate) {
      auto state = std::make_unique<hoohash_state>();
      state->matrix = *matrix;
      state->timestamp = ctx.job.timestamp;
      memcpy(state->target, ctx.job.target_be, 32);
      memcpy(state->pre_pow_hash, ctx.job.pre_pow_hash, 32);
      state->nonce = result.nonce;
      uint8_t digest[32];
      hoohash_hash(*state, digest);
      if (memcmp(digest, result.digest, 32) != 0) {
        log_printf(LOG_ERR, "[GPU %d] hash fails CPU validation! Nonce=%llu", device(),
                   static_cast<unsigned long long>(result.nonce));
        ctx.invalid_solutions.fetch_add(1);
        return;
      }
    }
    ctx.valid_solutions.fetch_add(1);
    if (!queue_submission(&thr_info[gpu_index], w))
      log_printf(LOG_WARNING, "Share for job %s not submitted: the work I/O thread has ended", w.vek_job_id.c_str());
  }

  int run() {
    const time_t started = time(nullptr);
    if (settings.opt_debug) log_printf(LOG_DEBUG, "[GPU %d] testing stabililty", device());
    if (!gpu_smoke_test(device(), gpu_smoke_expected_value)) {
      log_printf(LOG_ERR, "[GPU %d] fails torture test. CHECK OVERCLOCKING AND POWER SUPPLY. Disabling mining on it", device());
      gpu_disable_device(device());
      gpu_park_forever();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    gpu_prepare_once();
    if (gpu_device_disabled(device())) {
      log_printf(LOG_WARNING, "[GPU %d] This GPU was previously disabled due to errors", device());
      gpu_park_forever();
    }
    if (!gpu_loop_begin(ctx, resources)) return gpu_loop_end(ctx, resources);
    overrides = gpu_read_overrides(device(), gpu_process_env);
    overridden = overrides.disable_autotune || overrides.manual;
    if (overridden) {
      gpu_apply_override_defaults(overrides, 32, 408);
      if (overrides.log_force)
        fprintf(stderr, "[VEK OVERRIDE][GPU%d] disableAT=%d manual=%d blocks=%d tpb=%d hashes=%llu forceHashes=%d shared=%d sharedBytes=%d\n",
                device(), overrides.disable_autotune, overrides.manual, overrides.blocks, overrides.threads_per_block,
                static_cast<unsigned long long>(overrides.hashes), overrides.force_hashes, overrides.shared,
                overrides.shared_bytes);
      if (settings.opt_debug)
        log_printf(LOG_DEBUG, "[GPU %d] Skipping autotune as overridden to tpb=%d blocks=%d", device(),
                   overrides.threads_per_block, overrides.blocks);
    }
    gpu_set_exp_threshold(ctx, device());
    if (gpu_device_disabled(device())) {
      log_printf(LOG_WARNING, "[GPU %d] This GPU was disabled due to errors", device());
      return gpu_loop_end(ctx, resources);
    }
    take_job();
    gpu_stats_thread_start(gpu_index);
    for (;;) {
      if (restart_flag(gpu_index).load(std::memory_order_relaxed)) take_job();
      if (w.vek_header_len < work_min_header_len) {  // no job yet (or the fee job is awaited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (overridden) apply_overrides();
      const int end = gpu_launch_pass(ctx, gpu_index, ctx.hoohash_kernel, resources, geometry, hoohash_labels, started,
                                      [this](const gpu_result_record& r) { handle_result(r); });
      if (end >= 0) return end;
    }
  }
};

}  // namespace

int gpu_hoohash_loop(int gpu_index, work& w) {
  hoohash_loop loop(gpu_index, gpu_contexts[gpu_index], w);
  return loop.run();
}
