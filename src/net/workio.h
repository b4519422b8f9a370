// The work I/O thread: submits solutions in queue order and retries failed sends.
#pragma once

#include <memory>

#include "net/work.h"

struct thread_info;

constexpr int workio_kind_submit = 1;

// One queued request; a null item on the queue is the stop request.
struct workio_request {
  int kind = workio_kind_submit;
  int slot = 0;
  work solved;
};

// Start-up step: creates the slot's queue and starts the thread; false (after the log line) on failure.
bool start_workio_thread();
// Waits for the thread to end (the main thread's last wait).
void wait_for_workio_thread();
// Asks the thread to stop after the requests already queued.
void workio_request_stop();
// The retry budget ran out (connecting or submitting): the stop request above, and the process
// then ends with a failure status.
void workio_give_up();
bool workio_gave_up();

// The submit call, replaceable by tests (defaults to submit_upstream_work).
using workio_submit_fn = bool (*)(void* curl, work& w);
extern workio_submit_fn workio_submit;
// Sleep between retries in milliseconds; defaults to --retry-pause seconds when negative.
extern int workio_retry_pause_ms;
