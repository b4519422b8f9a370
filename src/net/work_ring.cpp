// Recent HTN job ids per connection.
#include "net/work_ring.h"

#include <algorithm>
#include <cstring>

#include "core/settings.h"

recent_job_ring user_recent_jobs;
recent_job_ring devfee_recent_jobs;

int recent_jobs_window() { return std::clamp(settings.stale_limit, 1, recent_jobs_slots); }

void recent_jobs_record(recent_job_ring& ring, std::string_view job_id) {
  if (job_id.empty() || job_id.size() > work_max_job_id_len) return;
  const int window = recent_jobs_window();
  mutex_lock guard(ring.lock);
  if (ring.write_index >= window) ring.write_index = 0;  // window shrank between runs of tests
  // The same job is turned into work more than once (user copy, current work); one slot is enough,
  // or the window would cover fewer jobs than asked for.
  if (ring.count > 0) {
    const int newest = (ring.write_index + window - 1) % window;
    if (job_id == std::string_view(ring.ids[newest])) return;
  }
  const size_t n = job_id.size();
  memcpy(ring.ids[ring.write_index], job_id.data(), n);
  ring.ids[ring.write_index][n] = '\0';
  ring.write_index = (ring.write_index + 1) % window;
  if (ring.count < window) ring.count++;
}

bool recent_jobs_contains(recent_job_ring& ring, std::string_view job_id) {
  if (job_id.empty() || job_id.size() > work_max_job_id_len) return false;
  const std::string_view key = job_id;
  const int window = recent_jobs_window();
  mutex_lock guard(ring.lock);
  const int n = std::min(window, ring.count);
  int index = ring.write_index;
  for (int i = 0; i < n; i++) {
    index = (index + window - 1) % window;
    if (key == std::string_view(ring.ids[index])) return true;
  }
  return false;
}

void recent_jobs_clear(recent_job_ring& ring) {
  mutex_lock guard(ring.lock);
  for (auto& slot : ring.ids) slot[0] = '\0';
  ring.write_index = 0;
  ring.count = 0;
}
