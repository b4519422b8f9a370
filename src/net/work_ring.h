// Per-connection ring of recent HTN job ids, the window against which stale shares are refused.
#pragma once

#include <mutex>
#include <string_view>

constexpr int recent_jobs_slots = 64;

struct recent_job_ring {
  std::mutex lock;
  char ids[recent_jobs_slots][33] = {};  // guarded by lock
  int write_index = 0;                   // guarded by lock
  int count = 0;                         // guarded by lock
};

extern recent_job_ring user_recent_jobs;
extern recent_job_ring devfee_recent_jobs;

// --stale-limit clamped to 1..64.
int recent_jobs_window();

// Records a job id (first 32 characters); empty ids are ignored.
void recent_jobs_record(recent_job_ring& ring, std::string_view job_id);
// Whether job_id is among the newest min(window, count) entries.
bool recent_jobs_contains(recent_job_ring& ring, std::string_view job_id);
// Forgets every id (a new session numbers its jobs afresh).
void recent_jobs_clear(recent_job_ring& ring);
