// The "User-Stratum" thread: owns the user's pool connection and turns its jobs into work.
#pragma once

#include <string>

// Start-up step: creates the slot's queue, starts the thread and hands it the first URL (when a
// stratum URL was given). False on failure (after the log line).
bool start_user_stratum_thread();

// HTN jobs turned into work since start; the last block height announced.
extern int htn_job_count;
extern int last_block_height;

// Registers what must be forgotten when a mined connection's session is reset (called by the
// start-up; idempotent).
void work_register_session_hooks();
