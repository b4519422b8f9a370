// Pool failover of the user connection: flips between backups, primary probe, job starvation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread_annotations.h"

// Failover state. pool_url is read and written under failover_lock; the flags are polled.
extern annotated_mutex failover_lock;
extern std::string pool_url GUARDED_BY(failover_lock);
extern std::atomic<bool> backup_active;
extern std::atomic<int> backup_index;
extern std::atomic<int64_t> last_flip_time;
extern std::atomic<int64_t> last_probe_time;
extern std::atomic<bool> reconnect_requested;

std::string pool_url_get();
void pool_url_set(const std::string& url);

// Minimum seconds between flips (20) and between primary probes (300). Tests shorten them with the
// environment variables VEK_FLIP_COOLDOWN and VEK_PROBE_INTERVAL (whole seconds, read once).
int flip_cooldown_seconds();
int probe_interval_seconds();

// The flip rule as a plain function of the state, the backups and the clock.
enum class flip_outcome { cooldown, no_backups, unchanged, flipped };
struct failover_state {
  std::string pool_url;
  bool backup_active = false;
  int backup_index = 0;
  int64_t last_flip_time = 0;
  int64_t last_probe_time = 0;
};
flip_outcome failover_flip_step(failover_state& state, const std::vector<std::string>& backups,
                                int64_t now, int cooldown, int* cooldown_left);

// Moves the user connection to the next backup (reason may be null).
void stratum_flip(const char* reason);
// While on a backup: every probe interval, tries a TCP/TLS connect to the primary and returns to it.
void primary_probe();
// Time spent pausing before a reconnect is not time the backup was tried: the next probe of the
// primary moves on by that much.
void primary_probe_postpone(int seconds);
// With backups configured: flips when no new work arrived for --starvation-seconds.
void check_job_starvation();
