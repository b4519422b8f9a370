// Run-time CPU thread scaling for XELIS: per-thread gates, the moving-average trial controller and
// its cache file. The controller step is a plain function of (state, total rate, time).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/thread_annotations.h"

// One controller. The process uses the global `thread_scaling`; tests build their own.
struct scaling_state {
  bool scaling_enabled = false;
  int total_threads = 0;  // miner threads including the idle reserve
  // One gate per miner thread (1 = may scan). Changed under active_lock, read by miners without it.
  std::unique_ptr<std::atomic<uint8_t>[]> active_flags;
  std::atomic<int> active_count{0};
  annotated_mutex active_lock;

  // Controller state: touched only by the one caller that holds the sampler.
  double ma_ring[3] = {0, 0, 0};
  int ma_index = 0;
  int ma_samples = 0;
  long init_time = 0;  // whole seconds of the first scaling sample; 0 before it
  double best_ma = 0;
  int best_threads = 0;
  bool trial_active = false;
  int trial_samples = 0;
  double pre_change_ma = 0;
  int regressions = 0;
  bool scaling_done = false;
  bool cache_saved = false;
  std::string cache_path;          // empty: computed on first use from the executable's folder
  int never_deactivate_below = 0;  // ids below this (cpu_count) stay active in apply_thread_target
};

extern scaling_state thread_scaling;

// Allocates the gates: ids 0..active-1 active, the rest idle reserve. False on allocation failure.
bool scaling_setup(scaling_state& s, int total, int active, int keep_active);

bool is_thread_active(int id);
void activate_thread(int id);
void deactivate_thread(int id);
void apply_thread_target(int n);

bool is_thread_active(scaling_state& s, int id);
void activate_thread(scaling_state& s, int id);
void deactivate_thread(scaling_state& s, int id);
void apply_thread_target(scaling_state& s, int n);

// What the scaling step needs from outside besides the rate and the time.
struct scaling_inputs {
  double total = 0;         // total H/s of this sample
  double now = 0;           // wall-clock seconds
  bool fee_window = false;  // a fee window (share-based or XELIS solo) is running
};

// One controller step (called once per 30 s sample in XELIS mode with scaling on).
void scaling_step(scaling_state& s, const scaling_inputs& in);

// Cache file "xel_scale.cfg" next to the executable (or s.cache_path when set).
bool load_scaling_cache(scaling_state& s, int* threads, double* ma);
void save_scaling_cache(scaling_state& s, int threads, double ma);
bool load_scaling_cache(int* threads, double* ma);
void save_scaling_cache(int threads, double ma);
