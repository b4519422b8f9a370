// Per-connection ring of recent HTN job ids, the window against which stale shares are refused.
#pragma once

#include <mutex>
#include <string_view>

#include "core/thread_annotations.h"
#include "net/work.h"

constexpr int recent_jobs_slots = 64;

struct recent_job_ring {
  annotated_mutex lock;
  char ids[recent_jobs_slots][work_max_job_id_len + 1] GUARDED_BY(lock) = {};
  int write_index GUARDED_BY(lock) = 0;
  int count GUARDED_BY(lock) = 0;
};

extern recent_job_ring user_recent_jobs;
extern recent_job_ring devfee_recent_jobs;

// --stale-limit clamped to 1..64.
int recent_jobs_window();

// Records a job id (whole; empty or overlong ids are ignored).
void recent_jobs_record(recent_job_ring& ring, std::string_view job_id);
// Whether job_id is among the newest min(window, count) entries.
bool recent_jobs_contains(recent_job_ring& ring, std::string_view job_id);
// Forgets every id (a new session numbers its jobs afresh).
void recent_jobs_clear(recent_job_ring& ring);
