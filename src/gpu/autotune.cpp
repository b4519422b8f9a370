// The full and fast searches on a GPU: device facts, the cache, the searches' reports and the
// fallback.
#include "gpu/autotune.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "gpu/autotune_cache.h"
#include "gpu/constants.h"
#include "gpu/gpu_ctx.h"

namespace {

// Steady-clock seconds from an arbitrary origin: only differences mean anything, and differences
// are all the budget and the timing use.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The GPU slot whose module is loaded for this CUDA device.
gpu_ctx* find_context(int device_index) {
  // Slots without a loaded module are skipped, so null means there is no kernel to time on this
  // device.
  for (gpu_ctx& ctx : gpu_contexts)
    if (ctx.device_index == device_index && ctx.module_loaded) return &ctx;
  return nullptr;
}

int occupancy(const gpu_ctx& ctx, int threads_per_block) {
  const cuda_driver_table& cu = cuda_driver();
  int blocks = 0;
  // Dynamic shared memory grows with the block: per-thread bytes times threads. A missing driver
  // entry or a failed query reports 1 block, and a reported 0 is raised to 1, so callers never see
  // 0.
  if (!cu.occupancy_max_active_blocks ||
      cu.occupancy_max_active_blocks(
          &blocks, ctx.hoohash_kernel, threads_per_block,
          static_cast<size_t>(gpu_shared_bytes_per_thread) * threads_per_block) != cu::success)
    return 1;
  return std::max(1, blocks);
}

struct kernel_facts {
  int registers = 0;
  int local_bytes = 0;
};
// The values feed only the debug lines of the two searches.
kernel_facts read_kernel(const gpu_ctx& ctx) {
  kernel_facts k;
  cuda_driver().func_get_attribute(&k.registers, cu::func_attr_num_regs, ctx.hoohash_kernel);
  cuda_driver().func_get_attribute(&k.local_bytes, cu::func_attr_local_size_bytes,
                                   ctx.hoohash_kernel);
  return k;
}

// Everything a search needs once the module is found: the device made current, the job's data on
// it, the search's view of the device and the probe that times launches.
struct tuning_session {
  explicit tuning_session(int index) : device_index(index) {}
  int device_index;
  gpu_ctx* ctx = nullptr;
  autotune_device_info info;
  autotune_device device;
  autotune_probe probe;

  // The context is made current before the device is read and the job uploaded, since both act on
  // the current context; not_found is a log format taking the device index.
  bool begin(const hoohash_matrix& matrix, const char* not_found) {
    ctx = find_context(device_index);
    if (!ctx || cuda_driver().ctx_set_current(ctx->context) != cu::success) {
      log_printf(LOG_ERR, not_found, device_index);
      return false;
    }
    info = autotune_read_device(ctx->device);
    gpu_upload_hoohash_job(*ctx, matrix, device_index);
    device.warp_size = info.warp_size;
    device.max_threads_per_block = info.max_threads_per_block;
    device.max_threads_per_sm = info.max_threads_per_sm;
    device.sms = info.sms;
    gpu_ctx* c = ctx;  // static storage: outlives the search
    const int index = device_index;
    // The probes capture the slot pointer and index by value, so they stay usable after begin
    // returns.
    probe.occupancy = [c](int t) { return occupancy(*c, t); };
    probe.time_launch = [c, index](int64_t blocks, int t, uint64_t hashes, uint64_t* done) {
      return time_kernel_batch(index, blocks, t, hashes, *c, done);
    };
    probe.now = monotonic_seconds;
    return true;
  }

  // Needs a successful begin, since it dereferences ctx; the fallback geometry comes from the SM
  // count and the occupancy of 128-thread blocks.
  autotune_result fallback(const char* message) const {
    log_printf(LOG_ERR, message, device_index);
    return autotune_fallback(info.sms, occupancy(*ctx, 128));
  }
};

const char* best_mark(bool best) { return best ? " *" : ""; }

// Open and write failures share one warning and stop there; a permissions failure warns but falls
// through to the debug note, since the file is still in place.
void save_cache(int device_index, const std::string& path, const autotune_result& result) {
  const autotune_cache_write_outcome w = autotune_cache_write(path, result);
  switch (w.status) {
    case autotune_cache_write_status::open_failed:
    case autotune_cache_write_status::write_failed:
      log_printf(LOG_WARNING, "[GPU %d] Failed to open autotune cache file for writing: %s",
                 device_index, path.c_str());
      return;
    case autotune_cache_write_status::permissions_failed:
      log_printf(LOG_WARNING, "[GPU %d] Failed to set permissions on autotune cache %s: errno=%d",
                 device_index, path.c_str(), w.error);
      break;
    case autotune_cache_write_status::ok:
      break;
  }
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "[GPU %d] Saved autotune results to cache: %s", device_index,
               path.c_str());
}

}  // namespace

// Only digits with at most one dot, up to 16 characters, reach strtod: "90" gives 90 and "1.5"
// gives 1.5, while "-3", "1e3", "." and " 90" all give 0, meaning no budget.
double autotune_budget_seconds(const char* text) {
  if (!text || !*text || strlen(text) > 16) return 0;
  bool digits = false, dot = false;
  for (const char* p = text; *p; p++) {
    if (*p >= '0' && *p <= '9')
      digits = true;
    else if (*p == '.' && !dot)
      dot = true;
    else
      return 0;
  }
  return digits ? strtod(text, nullptr) : 0;
}

autotune_result autotune(int device_index, const hoohash_matrix& matrix) {
  const double budget = autotune_budget_seconds(getenv("VEK_AT_MAX_SECS"));
  const double started = monotonic_seconds();
  tuning_session s(device_index);
  gpu_ctx* slot = find_context(device_index);
  std::string path;
  // The cache is tried before begin, so a cached result needs no current context or upload; with
  // no slot the path stays empty and begin fails below, so save_cache never gets an empty path.
  if (slot) {
    const autotune_device_info facts = autotune_read_device(slot->device);
    path = autotune_cache_path(
        autotune_cache_folder(),
        autotune_cache_file_name(facts.name, facts.major, facts.minor, facts.sms, device_index));
    autotune_result cached;
    // A cached record is checked against this device's limits, so a file made for a larger device
    // or holding a huge block count is ignored and the search runs again.
    if (!settings.reset_autotune && autotune_cache_read(path, &cached) &&
        autotune_cache_usable(
            cached, facts.max_threads_per_block,
            autotune_max_blocks(facts.sms, facts.max_threads_per_sm, facts.warp_size))) {
      log_printf(LOG_HIGHLIGHT,
                 "[GPU %d] Loaded cached autotune: tpb=%d blocks=%d batch=%d hash=%.3f MH/s",
                 device_index, cached.threads_per_block, cached.num_blocks, cached.batch_size,
                 cached.best_hashrate / 1e6);
      return cached;
    }
  }
  log_printf(LOG_HIGHLIGHT, "[GPU %d] Autotuning...", device_index);
  // A zeroed result here means no loaded module or no current context for this device.
  if (!s.begin(matrix, "[GPU %d] Context not found in autotune")) return {};
  const kernel_facts kernel = read_kernel(*s.ctx);
  // In the full search the data-centre result only feeds the debug line, though the call still
  // sets the fee's flag.
  const bool dc = is_datacentre_gpu(s.info.name, s.info.major, s.info.registers_per_sm);
  if (settings.opt_debug)
    log_printf(LOG_DEBUG,
               "[GPU %d] Kernel uses %d regs/thread, local=%d bytes (regsPerSM=%d, DC=%d)",
               device_index, kernel.registers, kernel.local_bytes, s.info.registers_per_sm, dc);
  log_printf(LOG_INFO,
             "[GPU %d] Autotune will test %d configurations (this may take 2-4 minutes)...",
             device_index, autotune_count_configurations(s.device, s.probe));
  // Candidate lines print only in debug mode; best adds " *" to the line of the search's current
  // best.
  s.probe.on_candidate = [device_index](const autotune_candidate& c, bool best) {
    if (settings.opt_debug)
      log_printf(
          LOG_DEBUG,
          "[GPU %d] AT cand: tpb=%d bpsm=%d blocks=%d oversub=%dx warp=%.3f hash=%.3f MH/s%s",
          device_index, c.threads_per_block, c.blocks_per_sm, static_cast<int>(c.blocks),
          c.oversubscription, c.warp_fill, c.hashrate / 1e6, best_mark(best));
  };
  s.probe.on_progress = [device_index](int percent, double remaining) {
    log_printf(LOG_INFO, "[GPU %d] Autotuning... %d%% complete (~%.0f seconds remaining)",
               device_index, percent, remaining);
  };
  // started is taken at entry, so the elapsed time in the final line includes the cache check and
  // the job upload.
  const autotune_outcome outcome = autotune_full_search(s.device, s.probe, budget, started);
  if (!outcome.found) return s.fallback("[GPU %d] Autotune: fallback (no valid candidates).");
  const autotune_result result = autotune_result_from(outcome.best);
  log_printf(LOG_HIGHLIGHT,
             "[GPU %d] Autotuned: tpb=%d blocks=%d batch=%llu hash=%.3f MH/s warp=%.3f (tested=%zu "
             "in %.1fs)",
             device_index, result.threads_per_block, result.num_blocks,
             static_cast<unsigned long long>(outcome.best.batch), result.best_hashrate / 1e6,
             result.warp_fill, outcome.tested, monotonic_seconds() - started);
  // Only the full search saves its result; the fast search never writes the cache.
  save_cache(device_index, path, result);
  return result;
}

autotune_result autotune_fast(int device_index, const hoohash_matrix& matrix) {
  const double budget = autotune_budget_seconds(getenv("VEK_AT_MAX_SECS"));
  const double started = monotonic_seconds();
  log_printf(LOG_HIGHLIGHT, "[GPU %d] GPU autotuning starts... please wait...", device_index);
  tuning_session s(device_index);
  // Unlike the full search, the fast one skips the cache and goes straight to timing.
  if (!s.begin(matrix, "[GPU %d] Context not found in autotune")) return {};
  const kernel_facts kernel = read_kernel(*s.ctx);
  // Here the data-centre flag is handed to the search through device, not only logged.
  s.device.datacentre = is_datacentre_gpu(s.info.name, s.info.major, s.info.registers_per_sm);
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "[GPU %d] Kernel uses %d regs/thread, local=%d bytes (regsPerSM=%d)",
               device_index, kernel.registers, kernel.local_bytes, s.info.registers_per_sm);
  s.probe.on_candidate = [device_index](const autotune_candidate& c, bool best) {
    if (settings.opt_debug)
      log_printf(LOG_DEBUG,
                 "[GPU %d] AT_FAST cand tpb=%d bpsm=%d blocks=%d warp=%.3f hash=%.3f MH/s%s",
                 device_index, c.threads_per_block, c.blocks_per_sm, static_cast<int>(c.blocks),
                 c.warp_fill, c.hashrate / 1e6, best_mark(best));
  };
  const autotune_outcome outcome = autotune_fast_search(s.device, s.probe, budget, started);
  // No valid candidate gives the same fallback geometry as the full search.
  if (!outcome.found) return s.fallback("[GPU %d] AT_FAST: fallback (no valid candidates).");
  const autotune_result result = autotune_result_from(outcome.best);
  log_printf(LOG_HIGHLIGHT,
             "[GPU %d] Autotune Results: tpb=%d blocks=%d batch=%llu hash=%.3f MH/s warp=%.3f "
             "(tested=%zu dc=%d)",
             device_index, result.threads_per_block, result.num_blocks,
             static_cast<unsigned long long>(outcome.best.batch), result.best_hashrate / 1e6,
             result.warp_fill, outcome.tested, s.device.datacentre);
  return result;
}

autotune_result gpu_autotune(int device_index, const hoohash_matrix& matrix) {
  // --old-autotuner selects the uncached fast search; otherwise the full search with its cache
  // runs.
  return settings.old_autotuner ? autotune_fast(device_index, matrix)
                                : autotune(device_index, matrix);
}
