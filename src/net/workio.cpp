// workio: one thread hands every solution to submit_upstream_work so that miners never wait.
#include "net/workio.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/handles.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "net/share_flood.h"

// Tests replace this pointer, and submit_with_retries makes every send through it, so it is
// submit_upstream_work unless swapped.
workio_submit_fn workio_submit = submit_upstream_work;
int workio_retry_pause_ms = -1;

namespace {

// Set when the submit budget runs out or workio_give_up is called; read by workio_gave_up, so the
// process can end with a failure status.
std::atomic<bool> gave_up{false};

void retry_pause() {
  // A test override of zero or more wins; otherwise, for example, -1 with --retry-pause 30 gives
  // 30000 ms.
  const int ms = workio_retry_pause_ms >= 0 ? workio_retry_pause_ms : settings.retry_pause * 1000;
  // Sleep in slices so that the exit path is not held up.
  for (int waited = 0; waited < ms && keep_running.load(); waited += 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100, ms - waited)));
}

// Submits one request until it is sent; false when the retry budget ran out.
bool submit_with_retries(CURL* curl, workio_request& request) {
  int failures = 0;
  // With a negative settings.retries this loops until the send works. With retries 2 it tries
  // three times: failures goes 0, 1, 2, and the third failure meets the budget and gives up.
  while (!workio_submit(curl, request.solved)) {
    if (settings.retries >= 0 && failures >= settings.retries) {
      log_printf(LOG_ERR, "...terminating workio thread");
      gave_up = true;
      return false;
    }
    if (!settings.benchmark_mode) log_printf(LOG_ERR, "...retry after %d seconds", settings.retry_pause);
    if (settings.retries >= 0) failures++;
    retry_pause();
  }
  return true;
}

// Runs after the queue is frozen and deletes every request still on it; null stop requests are
// popped too but not counted as shares.
void drain_unsent(thread_queue* q) {
  int dropped = 0;
  for (;;) {
    void* item = nullptr;
    {
      mutex_lock guard(q->lock);
      if (q->items.empty()) break;
      item = q->items.front();
      q->items.pop_front();
    }
    std::unique_ptr<workio_request> request(static_cast<workio_request*>(item));
    if (request) dropped++;
  }
  if (dropped) log_printf(LOG_WARNING, "Work I/O stopped with %d unsent share(s)", dropped);
}
}  // namespace

void workio_thread(thread_info* thr) {
  curl_handle curl(curl_easy_init());
  if (!curl) {
    log_printf(LOG_ERR, "CURL initialization failed");
    // The queue is frozen here as on the normal exit below, but there is no drain on this path.
    queue_freeze(thr->queue);
    return;
  }
  for (;;) {
    std::unique_ptr<workio_request> request(static_cast<workio_request*>(queue_pop(thr->queue)));
    if (!request) break;
    // A null item is the stop request; a request of any other kind also ends the thread, and the
    // requests behind it are then dropped by the drain.
    if (request->kind != workio_kind_submit) break;
    if (!submit_with_retries(curl.get(), *request)) break;
  }
  // The freeze comes before the drain, so the drain works through the last set of items left on
  // the queue.
  queue_freeze(thr->queue);
  drain_unsent(thr->queue);
}

bool queue_submission(thread_info* thr, const work& w) {
  // Returning true keeps the caller from treating a deliberate drop as a failure and retrying it.
  if (!share_flood_admit(w)) return true;  // dropped on purpose, with its own warning
  if (!thr_info) return false;
  thread_queue* q = thr_info[slot_workio(thread_count)].queue;
  if (!q) return false;
  std::unique_ptr<workio_request> request(new (std::nothrow) workio_request);
  if (!request) return false;
  request->kind = workio_kind_submit;
  // A null thr is recorded as slot 0.
  request->slot = thr ? thr->id : 0;
  // A deep copy, since every owned field of work is a value type; the miner may reuse w at once.
  request->solved = w;
  if (!queue_push(q, request.get())) return false;
  request.release();  // the queue owns it now
  return true;
}

bool start_workio_thread() {
  thread_info* slot = &thr_info[slot_workio(thread_count)];
  if (!slot->queue && !slot_create_queue(slot)) return false;
  if (start_thread(slot, workio_thread) != 0) {
    log_printf(LOG_ERR, "work thread create failed");
    return false;
  }
  return true;
}

void wait_for_workio_thread() { join_thread(&thr_info[slot_workio(thread_count)]); }

void workio_request_stop() {
  if (!thr_info) return;
  thread_queue* q = thr_info[slot_workio(thread_count)].queue;
  // The null item goes in behind the requests already queued, so those are still submitted before
  // the loop sees it.
  if (q) queue_push(q, nullptr);
}

void workio_give_up() {
  gave_up = true;
  workio_request_stop();
}

bool workio_gave_up() { return gave_up.load(); }
