// Thread gates, the trial controller and the scaling cache for XELIS CPU mining.
#include "cpu/thread_scaling.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/handles.h"
#include "core/log.h"

scaling_state thread_scaling;

namespace {

constexpr double noise_band = 0.0005;
constexpr int regressions_to_stop = 4;
constexpr int stabilise_seconds = 120;

bool id_in_range(const scaling_state& s, int id, const char* who) {
  if (id >= 0 && id < s.total_threads) return true;
  log_printf(LOG_ERR, "%s: thread_id %d out of bounds (max %d)", who, id, s.total_threads - 1);
  return false;
}

// Both callers hold active_lock.
bool set_flag_locked(scaling_state& s, int id) {
  if (s.active_flags[id].load(std::memory_order_relaxed)) return false;
  s.active_flags[id].store(1, std::memory_order_relaxed);
  s.active_count.fetch_add(1);
  return true;
}

bool clear_flag_locked(scaling_state& s, int id) {
  if (!s.active_flags[id].load(std::memory_order_relaxed)) return false;
  s.active_flags[id].store(0, std::memory_order_relaxed);
  s.active_count.fetch_sub(1);
  return true;
}

int lowest_idle_locked(const scaling_state& s) {
  for (int id = 0; id < s.total_threads; id++)
    if (!s.active_flags[id].load(std::memory_order_relaxed)) return id;
  return -1;
}

const std::string& cache_file_path(scaling_state& s) {
  if (!s.cache_path.empty()) return s.cache_path;
  // Our own executable's folder, not a host reading: the real /proc/self/exe, never a fixture root.
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return s.cache_path;
  exe[n] = '\0';
  char* slash = strrchr(exe, '/');
  if (slash == nullptr) return s.cache_path;
  *slash = '\0';
  char path[4096];
  int len = snprintf(path, sizeof path, "%s/xel_scale.cfg", exe);
  if (len > 0 && len < static_cast<int>(sizeof path)) s.cache_path = path;
  return s.cache_path;
}

double ring_mean(const scaling_state& s) {
  double sum = 0;
  for (int i = 0; i < s.ma_samples; i++) sum += s.ma_ring[i];
  return s.ma_samples > 0 ? sum / s.ma_samples : 0;
}

void ring_push(scaling_state& s, double total) {
  s.ma_ring[s.ma_index] = total;
  s.ma_index = (s.ma_index + 1) % 3;
}

void finish(scaling_state& s) {
  s.scaling_done = true;
  if (!s.cache_saved) save_scaling_cache(s, s.best_threads, s.best_ma);
}

void first_sample(scaling_state& s, const scaling_inputs& in) {
  s.init_time = static_cast<long>(in.now);
  ring_push(s, in.total);
  s.ma_samples = 1;
  s.best_ma = in.total;
  s.best_threads = s.active_count.load();
  int cached_threads = 0;
  double cached_ma = 0;
  if (load_scaling_cache(s, &cached_threads, &cached_ma)) {
    if (cached_threads < 1 || cached_threads > s.total_threads) {
      log_printf(LOG_WARNING, "Dynamic Scaling: cached target invalid; ignoring");
    } else {
      log_printf(
          LOG_INFO,
          "\033[38;5;214mDynamic Scaling: loaded cached target %d threads (cached MA %.2f H/s)",
          cached_threads, cached_ma);
      apply_thread_target(s, cached_threads);
      s.best_threads = cached_threads;
      if (cached_ma > 0) s.best_ma = cached_ma;
    }
  }
  log_printf(LOG_INFO, "\033[38;5;214mDynamic Scaling: Initialized with %d active threads",
             s.active_count.load());
}

void judge_trial(scaling_state& s, double ma) {
  int t = s.trial_samples++;
  if (t < 2) return;
  double delta = s.pre_change_ma > 0 ? (ma - s.pre_change_ma) / s.pre_change_ma : 0;
  log_printf(
      LOG_INFO,
      "\033[38;5;214mDynamic Scaling: \xCE\x94MA after change = %+0.2f%% -- pre: %.2f H/s, cur: "
      "%.2f H/s, active: %d",
      100.0 * delta, s.pre_change_ma, ma, s.active_count.load());
  if (ma > s.best_ma) {
    s.best_ma = ma;
    s.best_threads = s.active_count.load();
    log_printf(LOG_INFO, "\033[38;5;214mDynamic Scaling: New best MA %.2f H/s with %d threads",
               s.best_ma, s.best_threads);
  }
  if (delta > noise_band) {
    s.regressions = 0;
    log_printf(LOG_INFO,
               "\033[38;5;214mDynamic Scaling: Improvement detected, keeping thread change");
  } else if (delta < -noise_band) {
    s.regressions++;
    log_printf(LOG_INFO,
               "\033[38;5;214mDynamic Scaling: Regression detected (consec=%d), but keeping thread "
               "change active",
               s.regressions);
    if (s.regressions >= regressions_to_stop) {
      log_printf(
          LOG_WARNING,
          "\033[38;5;214mDynamic Scaling: %d consecutive regressions. Restoring best config: "
          "%.2f H/s @ %d threads",
          s.regressions, s.best_ma, s.best_threads);
      apply_thread_target(s, s.best_threads);
      finish(s);
    }
  } else {
    log_printf(LOG_INFO,
               "\033[38;5;214mDynamic Scaling: Change within noise band, keeping thread change");
  }
  s.trial_active = false;
  s.trial_samples = 0;
}

void start_trial(scaling_state& s, double ma, double now) {
  if (s.scaling_done) return;
  if (now - s.init_time < stabilise_seconds || s.ma_samples < 3) {
    log_printf(LOG_INFO,
               "\033[38;5;214mDynamic Scaling: waiting to gather %d MA samples and stabilize", 3);
    return;
  }
  if (s.active_count.load() >= s.total_threads) {
    finish(s);
    return;
  }
  int id;
  {
    mutex_lock guard(s.active_lock);
    id = lowest_idle_locked(s);
  }
  if (id < 0) {
    finish(s);
    return;
  }
  activate_thread(s, id);
  log_printf(LOG_INFO,
             "\033[38;5;214mDynamic Scaling: Activated thread %d (trial); pre-change MA %.2f H/s",
             id, ma);
  s.trial_active = true;
  s.trial_samples = 0;
  s.pre_change_ma = ma;
}

}  // namespace

bool scaling_setup(scaling_state& s, int total, int active, int keep_active) {
  if (total < 1) return false;
  s.active_flags.reset(new (std::nothrow) std::atomic<uint8_t>[total]);
  if (!s.active_flags) return false;
  for (int i = 0; i < total; i++) s.active_flags[i].store(i < active ? 1 : 0);
  s.total_threads = total;
  s.active_count.store(active < total ? active : total);
  s.never_deactivate_below = keep_active;
  s.scaling_enabled = true;
  return true;
}

bool is_thread_active(scaling_state& s, int id) {
  if (!s.scaling_enabled || !s.active_flags) return true;
  if (!id_in_range(s, id, "is_thread_active")) return false;
  return s.active_flags[id].load(std::memory_order_relaxed) != 0;
}

void activate_thread(scaling_state& s, int id) {
  if (!s.scaling_enabled || !s.active_flags) return;
  if (!id_in_range(s, id, "activate_thread")) return;
  mutex_lock guard(s.active_lock);
  if (set_flag_locked(s, id))
    log_printf(LOG_INFO,
               "\033[38;5;214mDynamic Scaling: Activated thread %d (now %d active threads)", id,
               s.active_count.load());
}

void deactivate_thread(scaling_state& s, int id) {
  if (!s.scaling_enabled || !s.active_flags) return;
  if (!id_in_range(s, id, "deactivate_thread")) return;
  mutex_lock guard(s.active_lock);
  if (clear_flag_locked(s, id))
    log_printf(LOG_INFO,
               "\033[38;5;214mDynamic Scaling: Deactivated thread %d (now %d active threads)", id,
               s.active_count.load());
}

void apply_thread_target(scaling_state& s, int n) {
  if (!s.scaling_enabled || !s.active_flags) return;
  mutex_lock guard(s.active_lock);
  while (s.active_count.load() > n) {
    int victim = -1;
    for (int id = s.total_threads - 1; id >= s.never_deactivate_below && id >= 0; id--) {
      if (s.active_flags[id].load(std::memory_order_relaxed)) {
        victim = id;
        break;
      }
    }
    if (victim < 0) break;
    clear_flag_locked(s, victim);
    log_printf(LOG_INFO,
               "\033[38;5;214mDynamic Scaling: Deactivated thread %d (now %d active threads)",
               victim, s.active_count.load());
    log_printf(LOG_INFO,
               "\033[38;5;214mDynamic Scaling: Deactivated thread %d to match cached target",
               victim);
  }
  while (s.active_count.load() < n) {
    int id = lowest_idle_locked(s);
    if (id < 0) break;
    set_flag_locked(s, id);
    log_printf(LOG_INFO,
               "\033[38;5;214mDynamic Scaling: Activated thread %d (now %d active threads)", id,
               s.active_count.load());
    log_printf(LOG_INFO,
               "\033[38;5;214mDynamic Scaling: Activated thread %d to match cached target", id);
  }
}

void scaling_step(scaling_state& s, const scaling_inputs& in) {
  if (in.fee_window) {
    log_printf(LOG_INFO, "\033[38;5;214mDynamic Scaling: paused during DevFee window");
    return;
  }
  if (s.init_time == 0) first_sample(s, in);
  ring_push(s, in.total);
  if (s.ma_samples < 3) s.ma_samples++;
  double ma = ring_mean(s);
  if (s.trial_active) {
    judge_trial(s, ma);
    return;
  }
  start_trial(s, ma, in.now);
}

bool load_scaling_cache(scaling_state& s, int* threads, double* ma) {
  *threads = 0;
  *ma = 0;
  const std::string& path = cache_file_path(s);
  if (path.empty()) return false;
  owned_file f_owner(fopen(path.c_str(), "r"));
  FILE* f = f_owner.get();
  if (f == nullptr) return false;
  bool seen = false;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "threads=", 8) == 0) {
      long v = strtol(line + 8, nullptr, 10);
      *threads = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
      seen = true;
    } else if (strncmp(line, "ma=", 3) == 0) {
      *ma = strtod(line + 3, nullptr);
      seen = true;
    }
  }
  return seen;
}

void save_scaling_cache(scaling_state& s, int threads, double ma) {
  const std::string& path = cache_file_path(s);
  owned_file f_owner(path.empty() ? nullptr : fopen(path.c_str(), "w"));
  FILE* f = f_owner.get();
  if (f == nullptr) {
    log_printf(LOG_WARNING, "Dynamic Scaling: failed to write %s", path.c_str());
    return;
  }
  fprintf(f, "threads=%d\n", threads);
  fprintf(f, "ma=%.6f\n", ma);
  fflush(f);
  s.cache_saved = true;
}

bool is_thread_active(int id) { return is_thread_active(thread_scaling, id); }
void activate_thread(int id) { activate_thread(thread_scaling, id); }
void deactivate_thread(int id) { deactivate_thread(thread_scaling, id); }
void apply_thread_target(int n) { apply_thread_target(thread_scaling, n); }
bool load_scaling_cache(int* threads, double* ma) {
  return load_scaling_cache(thread_scaling, threads, ma);
}
void save_scaling_cache(int threads, double ma) { save_scaling_cache(thread_scaling, threads, ma); }
