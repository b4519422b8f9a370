// Runtime state, the thread table, the per-miner arrays and the queues between threads.
#include "core/runtime.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <vector>

#include "core/thread_annotations.h"
#include "core/log.h"

int cpu_count = 1;
int thread_count = 0;
int gpu_thread_count = 0;
int cpu_thread_count = 0;
bool threads_given = false;
bool stats_allowed = false;
bool numa_placement = false;

std::atomic<uint8_t> keep_running{1};
std::atomic<uint8_t> fee_window_active{0};
std::atomic<uint8_t> fee_connected{0};

thread_info* thr_info = nullptr;
restart_flag_block* restart_flags = nullptr;
thread_stat* thread_stats = nullptr;
double* thread_hashrates = nullptr;
annotated_mutex thread_hashrates_lock;

namespace {
struct free_deleter {
  void operator()(void* p) const { free(p); }
};
// Owners of the arrays above. The holder itself is never destroyed: detached threads may still use
// the arrays while the process ends, so no exit-time destructor may free them.
struct runtime_storage {
  std::unique_ptr<thread_info[]> thread_table;
  std::unique_ptr<restart_flag_block[]> restart_flags;
  std::unique_ptr<double[]> hashrates;
  std::unique_ptr<thread_stat, free_deleter> stats;
};
runtime_storage& storage() {
  static runtime_storage* holder = new runtime_storage;
  return *holder;
}
}  // namespace

std::unique_ptr<thread_queue> queue_new() {
  return std::unique_ptr<thread_queue>(new (std::nothrow) thread_queue());
}

bool queue_push(thread_queue* q, void* item) {
  bool queued = false;
  {
    mutex_lock guard(q->lock);
    if (!q->frozen) {
      try {
        q->items.push_back(item);
        queued = true;
      } catch (const std::bad_alloc&) {
        queued = false;
      }
    }
  }
  q->signal.notify_one();
  return queued;
}

// The analysis does not follow the lock through the condition variable's wait.
void* queue_pop(thread_queue* q) NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<annotated_mutex> guard(q->lock);
  while (q->items.empty() && !q->frozen) q->signal.wait(guard);
  if (q->items.empty()) return nullptr;
  void* item = q->items.front();
  q->items.pop_front();
  return item;
}

void queue_freeze(thread_queue* q) {
  {
    mutex_lock guard(q->lock);
    q->frozen = true;
  }
  q->signal.notify_all();
}

namespace {
// Miners without work sleep here until the next restart (new work) instead of polling for it.
std::mutex restart_wait_lock;
std::condition_variable restart_wait_signal;
}  // namespace

void set_all_restart_flags() {
  for (int i = 0; i < thread_count; i++) restart_flag(i).store(1, std::memory_order_relaxed);
  // Taking the lock orders the flags before a waiter's test, so no wake-up falls between its test
  // and its wait.
  { std::lock_guard<std::mutex> guard(restart_wait_lock); }
  restart_wait_signal.notify_all();
}

bool wait_for_restart(int miner_id, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(restart_wait_lock);
  return restart_wait_signal.wait_for(guard, limit, [miner_id] {
    return restart_flag(miner_id).load(std::memory_order_relaxed) != 0 ||
           !keep_running.load(std::memory_order_relaxed);
  });
}

bool allocate_thread_table() {
  const int miners = thread_count > 0 ? thread_count : 0;
  const int slots = miners + thread_table_spare_slots;
  runtime_storage& s = storage();
  s.thread_table.reset(new (std::nothrow) thread_info[slots]);
  s.restart_flags.reset(new (std::nothrow) restart_flag_block[miners > 0 ? miners : 1]);
  s.hashrates.reset(new (std::nothrow) double[miners > 0 ? miners : 1]());
  if (!s.thread_table || !s.restart_flags || !s.hashrates) return false;
  for (int i = 0; i < slots; i++) s.thread_table[i].id = i;
  thr_info = s.thread_table.get();
  restart_flags = s.restart_flags.get();
  thread_hashrates = s.hashrates.get();
  return true;
}

bool allocate_thread_stats() {
  const size_t count = thread_count > 0 ? static_cast<size_t>(thread_count) : 1;
  // aligned_alloc wants a size that is a multiple of the alignment.
  const size_t bytes = (count * sizeof(thread_stat) + 63) / 64 * 64;
  void* block = aligned_alloc(64, bytes);
  if (block == nullptr) return false;
  memset(block, 0, bytes);
  storage().stats.reset(static_cast<thread_stat*>(block));
  thread_stats = storage().stats.get();
  return true;
}

bool slot_create_queue(thread_info* slot) {
  slot->owned_queue = queue_new();
  slot->queue = slot->owned_queue.get();
  return slot->queue != nullptr;
}

namespace {
struct thread_start {
  thread_info* slot;
  void (*entry)(thread_info*);
};

void* thread_trampoline(void* argument) {
  std::unique_ptr<thread_start> start(static_cast<thread_start*>(argument));
  try {
    start->entry(start->slot);
  } catch (abi::__forced_unwind&) {
    throw;  // pthread_exit and cancellation unwind through here and must go on
  } catch (const std::exception& error) {
    log_printf(LOG_ERR, "Thread %d stopped by an unexpected error: %s", start->slot->id, error.what());
    cleanup_and_exit(1);
  } catch (...) {
    log_printf(LOG_ERR, "Thread %d stopped by an unexpected error", start->slot->id);
    cleanup_and_exit(1);
  }
  // A thread that has ended takes no more requests.
  if (start->slot->queue) queue_freeze(start->slot->queue);
  return nullptr;
}
}  // namespace

int start_thread(thread_info* slot, void (*entry)(thread_info*)) {
  std::unique_ptr<thread_start> start(new (std::nothrow) thread_start{slot, entry});
  if (!start) return ENOMEM;
  // Only the work I/O thread is ever waited for; every other thread is detached so that none is left
  // unjoined when it ends.
  const bool joinable = thr_info != nullptr && slot == &thr_info[slot_workio(thread_count)];
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) return rc;
  if (!joinable) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  rc = pthread_create(&slot->handle, &attributes, thread_trampoline, start.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return rc;
  start.release();  // the thread owns it now
  slot->started = joinable;
  return 0;
}

bool join_thread(thread_info* slot) {
  if (!slot->started) return false;
  slot->started = false;
  return pthread_join(slot->handle, nullptr) == 0;
}
