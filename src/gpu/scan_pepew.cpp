// The PEPEPOW GPU loop: the thread's own extranonce2 header per job, fixed geometry, launches and
// CPU validation of each reported nonce.
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "algo/hoohash.h"
#include "algo/pepew.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "gpu/constants.h"
#include "gpu/discovery.h"
#include "gpu/gpu_ctx.h"
#include "gpu/overrides.h"
#include "gpu/prepare.h"
#include "gpu/scan_launch.h"
#include "gpu/scan_loops.h"
#include "gpu/smoke.h"
#include "gpu/stats_thread.h"
#include "net/pepew_job.h"
#include "net/stratum_ctx.h"
#include "net/work.h"

namespace {

// Shared by every PEPEW control thread; gpu_run_launch counts launches on it to decide when to
// print the timing line.
std::atomic<unsigned> pepew_launches{0};
constexpr gpu_error_labels pepew_labels{"PEPEW cuLaunchKernel", "PEPEW kernel execution", "PEPEW reading results",
                                        "[GPU %d] PEPEW kernel: time=%0.3f ms hashes=%llu hs=%0.1f", &pepew_launches,
                                        "[GPU %d] PEPEW: GPU disabled"};
// Without the job's own extranonce2, GPUs sharing a header start this far apart.
constexpr uint64_t shared_header_spacing = 1000000000;

// Per control thread, and it persists across calls to gpu_pepew_loop on the same thread. 0 means
// not yet assigned: run() then draws one from the GPU counter, and take_job adds
// pepew_xnonce2_job_step for every job.
thread_local uint32_t thread_xnonce2 = 0;


struct pepew_loop {
  pepew_loop(int index, gpu_ctx& context, work& own) : gpu_index(index), device_index(gpu_selected_device(index)), ctx(context), w(own) {}

  int gpu_index;
  int device_index;
  gpu_ctx& ctx;
  work& w;
  gpu_loop_resources resources;
  gpu_launch_geometry geometry;
  // Rebuilt from the header for each job. The same matrix is uploaded to the device and reused by
  // handle_result for CPU validation, so both sides hash with identical data.
  std::unique_ptr<hoohash_matrix> matrix = std::make_unique<hoohash_matrix>();
  bool from_fee = false;

  // The CUDA device index, known before preparation fills ctx in.
  int device() const { return device_index; }
  // The job's header is w.data viewed as bytes. take_job rebuilds it in place, and handle_result
  // stores a found nonce in word 19 before rehashing it.
  uint8_t* header() { return reinterpret_cast<uint8_t*>(w.data.data()); }

  // Manual overrides come from the environment, with unset values filled in by
  // gpu_apply_override_defaults. Otherwise the kernel runs 4 blocks per multiprocessor at 256
  // threads each. For example, 30 SMs give 120 blocks, or 30720 threads per launch; a failed or
  // zero SM count falls back to 1 SM, giving 4 blocks.
  void choose_geometry() {
    gpu_overrides o = gpu_read_overrides(device(), gpu_process_env);
    if (o.manual) {
      gpu_apply_override_defaults(o, 256, 408);
      geometry = {static_cast<unsigned>(o.blocks), static_cast<unsigned>(o.threads_per_block)};
      return;
    }
    int sms = 0;
    cuda_driver().device_get_attribute(&sms, cu::attr_multiprocessor_count, ctx.device);
    geometry = {static_cast<unsigned>(4 * (sms > 0 ? sms : 1)), 256};
  }

  // The job is copied under current_work_lock together with the fee-window state, so the header is
  // rebuilt on the connection (fee or user) that the job came from.
  void take_job() {
    {
      mutex_lock guard(current_work_lock);
      w = current_work;
      from_fee = fee_window_active.load() != 0;
    }
    restart_flag(gpu_index).store(0, std::memory_order_relaxed);
    thread_xnonce2 += pepew_xnonce2_job_step;
    const bool own = pepew_rebuild_from_connection(from_fee ? &devfee_ctx : &stratum, w, thread_xnonce2, header());
    // Without its own extranonce2 the header matches other GPUs', so GPU 2, for example, starts
    // 2,000,000,000 nonces past the header's nonce word.
    const uint64_t offset = own ? 0 : static_cast<uint64_t>(gpu_index) * shared_header_spacing;
    pepew_prepare_matrix(header(), matrix.get());
    ctx.job.job_counter++;
    // Set after job_counter is incremented and before the upload, so the uploaded block carries
    // both the new counter and the new base.
    ctx.job.nonce_base = offset + w.data[19];
    gpu_upload_pepew_job(ctx, header(), w.target.data(), *matrix, device());
  }

  // Called by gpu_launch_pass for each complete result. The nonce is written into the header so
  // that the CPU rehash covers exactly what the GPU hashed. On a digest mismatch the result counts
  // as invalid and is never submitted. With validation off, every reported result counts as valid.
  void handle_result(const gpu_result_record& result) {
    const uint32_t nonce = static_cast<uint32_t>(result.nonce);
    const std::string hash = bin2hex(result.digest, 32);
    if (w.is_devfee)
      log_printf(LOG_INFO, "\033[38;5;214m[GPU %d] PEPEW job %s DEVFEE solution found! \033[22;37mnonce=%u xnonce2=%u hash=%s ",
                 device(), w.job_id.c_str(), nonce, thread_xnonce2, hash.c_str());
    else
      log_printf(LOG_INFO, "\033[32m[GPU %d] PEPEW job %s solution found! \033[22;37mnonce=%u xnonce2=%u hash=%s ",
                 device(), w.job_id.c_str(), nonce, thread_xnonce2, hash.c_str());
    w.data[19] = nonce;
    w.nonce = nonce;
    memcpy(w.pow_hash.data(), result.digest, 32);
    if (settings.cpu_validate) {
      uint8_t digest[32];
      pepew_hash_with_matrix(*matrix, header(), digest);
      if (memcmp(digest, result.digest, 32) != 0) {
        log_printf(LOG_ERR, "[GPU %d] PEPEW hash fails CPU validation! Nonce=0x%08x", device(), nonce);
        ctx.invalid_solutions.fetch_add(1);
        return;
      }
    }
    ctx.valid_solutions.fetch_add(1);
    // A refused submission still counts as a valid solution; only a warning is logged.
    if (!queue_submission(&thr_info[gpu_index], w))
      log_printf(LOG_WARNING, "Share for job %s not submitted: the work I/O thread has ended", w.job_id.c_str());
  }

  // The order matters. The smoke test runs in a child process before anything touches the device,
  // and a failure disables the GPU and parks this thread for good. Preparation is followed by a
  // second disabled check. A missing kernel returns 0, while a failed start returns gpu_loop_end's
  // 1. The statistics thread, the extranonce2 and the first job all come before the first launch.
  int run() {
    const time_t started = time(nullptr);
    if (settings.opt_debug) log_printf(LOG_DEBUG, "[GPU %d] PEPEW: testing stability", device());
    if (!gpu_smoke_test(device(), gpu_smoke_expected_value)) {
      log_printf(LOG_ERR, "[GPU %d] PEPEW: fails torture test. Disabling.", device());
      gpu_disable_device(device());
      gpu_park_forever();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    gpu_prepare_once();
    if (gpu_device_disabled(device())) {
      log_printf(LOG_WARNING, "[GPU %d] PEPEW: GPU was previously disabled", device());
      gpu_park_forever();
    }
    if (!ctx.pepew_kernel) {
      log_printf(LOG_ERR, "[GPU %d] PEPEW: pepew_mining_kernel not loaded; cannot mine PEPEW on GPU", device());
      return 0;
    }
    if (!gpu_loop_begin(ctx, resources)) return gpu_loop_end(ctx, resources);
    choose_geometry();
    gpu_stats_thread_start(gpu_index);
    if (thread_xnonce2 == 0) {
      thread_xnonce2 = pepew_take_xnonce2(pepew_counter::gpu);
      log_printf(LOG_INFO, "[GPU %d] PEPEW: assigned intitial unique xnonce2=%u", device(), thread_xnonce2);
    }
    take_job();
    for (;;) {
      if (restart_flag(gpu_index).load(std::memory_order_relaxed)) take_job();
      // No job has arrived yet. The loop polls every 10 ms until a restart brings one in through
      // take_job.
      if (w.job_id.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const int end = gpu_launch_pass(ctx, gpu_index, ctx.pepew_kernel, resources, geometry, pepew_labels, started,
                                      [this](const gpu_result_record& r) { handle_result(r); });
      // gpu_launch_pass returns -1 to keep going; any value of 0 or more has already released the
      // loop's resources.
      if (end >= 0) return end;
    }
  }
};

}  // namespace

// The context is indexed by position in the selected-GPU list, while pepew_loop maps that position
// to the CUDA device index itself.
int gpu_pepew_loop(int gpu_index, work& w) {
  pepew_loop loop(gpu_index, gpu_contexts[gpu_index], w);
  return loop.run();
}
