// Failover between the primary pool and its backups.
#include "net/failover.h"
#include "core/thread_annotations.h"
#include "net/connection_events.h"

#include <cstdlib>
#include <memory>
#include <ctime>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "net/stratum_ctx.h"
#include "net/transport.h"
#include "net/work.h"

annotated_mutex failover_lock;
std::string pool_url;
std::atomic<bool> backup_active{false};
std::atomic<int> backup_index{0};
std::atomic<int64_t> last_flip_time{0};
std::atomic<int64_t> last_probe_time{0};
std::atomic<bool> reconnect_requested{false};

namespace {
std::string probe_url_fallback;  // guarded by failover_lock

int env_seconds(const char* name, int fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  return (end && *end == '\0' && v >= 0 && v <= 86400) ? static_cast<int>(v) : fallback;
}

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }
}  // namespace

std::string pool_url_get() {
  mutex_lock guard(failover_lock);
  return pool_url;
}

void pool_url_set(const std::string& url) {
  mutex_lock guard(failover_lock);
  pool_url = url;
}

int flip_cooldown_seconds() {
  static const int value = env_seconds("VEK_FLIP_COOLDOWN", 20);
  return value;
}

int probe_interval_seconds() {
  static const int value = env_seconds("VEK_PROBE_INTERVAL", 300);
  return value;
}

flip_outcome failover_flip_step(failover_state& s, const std::vector<std::string>& backups,
                                int64_t now, int cooldown, int* cooldown_left) {
  if (s.last_flip_time != 0 && now - s.last_flip_time < cooldown) {
    if (cooldown_left) *cooldown_left = static_cast<int>(s.last_flip_time + cooldown - now);
    return flip_outcome::cooldown;
  }
  s.last_flip_time = now;
  if (backups.empty()) return flip_outcome::no_backups;
  if (s.backup_active) {
    s.backup_index = (s.backup_index + 1) % static_cast<int>(backups.size());
  } else {
    if (s.backup_index < 0 || s.backup_index >= static_cast<int>(backups.size())) s.backup_index = 0;
    s.backup_active = true;
    s.last_probe_time = now;
  }
  if (backups[s.backup_index] == s.pool_url) return flip_outcome::unchanged;
  s.pool_url = backups[s.backup_index];
  return flip_outcome::flipped;
}

static void empty_current_work() {
  {
    mutex_lock guard(current_work_lock);
    work_clear(current_work);
    current_work_time = 0;
  }
  set_all_restart_flags();
}

void stratum_flip(const char* reason) {
  const auto& backups = settings.backup_urls;
  failover_state s;
  flip_outcome outcome;
  int left = 0;
  {
    mutex_lock guard(failover_lock);
    s.pool_url = pool_url;
    s.backup_active = backup_active.load();
    s.backup_index = backup_index.load();
    s.last_flip_time = last_flip_time.load();
    s.last_probe_time = last_probe_time.load();
    outcome = failover_flip_step(s, backups, now_seconds(), flip_cooldown_seconds(), &left);
    if (outcome != flip_outcome::cooldown) {
      pool_url = s.pool_url;
      backup_active = s.backup_active;
      backup_index = s.backup_index;
      last_flip_time = s.last_flip_time;
      last_probe_time = s.last_probe_time;
    }
  }
  switch (outcome) {
    case flip_outcome::cooldown:
      if (settings.opt_debug) log_printf(LOG_DEBUG, "Stratum Flip ignored: cooldown active (%ds left)", left);
      return;
    case flip_outcome::no_backups:
      if (settings.opt_debug) log_printf(LOG_DEBUG, "Stratum Flip ignored: no backups configured");
      return;
    case flip_outcome::unchanged:
      return;
    case flip_outcome::flipped:
      break;
  }
  reconnect_requested = true;
  report_user_pool_changed();
  empty_current_work();
  log_printf(LOG_INFO, "\33[22;31mFlipped stratum URL to %s (%s) [backup %d/%d]", s.pool_url.c_str(),
             reason ? reason : "flip", s.backup_index + 1, static_cast<int>(backups.size()));
}

void primary_probe_postpone(int seconds) {
  if (!backup_active.load() || seconds <= 0) return;
  int64_t last = last_probe_time.load();
  while (last != 0 && !last_probe_time.compare_exchange_weak(last, last + seconds)) {
  }
}

void primary_probe() {
  if (!backup_active.load()) return;
  std::string url;
  {
    mutex_lock guard(failover_lock);
    if (!settings.primary_url.empty()) {
      url = settings.primary_url;
    } else {
      if (probe_url_fallback.empty()) probe_url_fallback = pool_url;
      url = probe_url_fallback;
    }
  }
  if (url.empty()) return;
  const int64_t now = now_seconds();
  if (last_probe_time.load() == 0) {
    last_probe_time = now;
    return;
  }
  if (now - last_probe_time.load() < probe_interval_seconds()) return;
  last_probe_time = now;
  bool reachable = false;
  {
    auto probe = std::make_unique<stratum_ctx>("Primary-Probe");
    reachable = stratum_connect(probe.get(), url);
    stratum_disconnect(probe.get());
  }
  if (!reachable) return;
  log_printf(LOG_INFO, "\33[01;32mPrimary stratum is reachable again. Switching back.");
  {
    mutex_lock guard(failover_lock);
    pool_url = url;
    backup_active = false;
    last_flip_time = now_seconds();
  }
  reconnect_requested = true;
  report_user_pool_changed();
}

void check_job_starvation() {
  if (settings.backup_urls.empty()) return;
  time_t stamp;
  {
    mutex_lock guard(current_work_lock);
    stamp = current_work_time;
  }
  if (stamp == 0) return;
  if (static_cast<int64_t>(time(nullptr) - stamp) < settings.starvation_seconds) return;
  log_printf(LOG_ERR, "Job starvation for %d seconds; flipping stratum URL", settings.starvation_seconds);
  stratum_flip("job-starvation");
  mutex_lock guard(current_work_lock);
  current_work_time = time(nullptr);
}
