#include "core/runtime.h"

int cpu_count = 1;
int thread_count = 0;
int gpu_thread_count = 0;
int cpu_thread_count = 0;
bool threads_given = false;
bool stats_allowed = false;

std::atomic<uint8_t> keep_running{1};
std::atomic<uint8_t> fee_window_active{0};
std::atomic<uint8_t> fee_connected{0};

thread_info* thr_info = nullptr;
uint8_t* restart_flags_block = nullptr;
thread_stat* thread_stats = nullptr;
double* thread_hashrates = nullptr;
std::mutex thread_hashrates_lock;

thread_queue* queue_new() { return new (std::nothrow) thread_queue(); }

bool queue_push(thread_queue* q, void* item) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> guard(q->lock);
    if (!q->frozen) {
      q->items.push_back(item);
      queued = true;
    }
  }
  q->signal.notify_one();
  return queued;
}

void* queue_pop(thread_queue* q) {
  std::unique_lock<std::mutex> guard(q->lock);
  if (q->items.empty()) q->signal.wait(guard);
  if (q->items.empty()) return nullptr;
  void* item = q->items.front();
  q->items.pop_front();
  return item;
}

void queue_freeze(thread_queue* q) {
  {
    std::lock_guard<std::mutex> guard(q->lock);
    q->frozen = true;
  }
  q->signal.notify_all();
}

void set_all_restart_flags() {
  for (int i = 0; i < thread_count; i++) restart_flag(i).store(1, std::memory_order_relaxed);
}

int start_thread(thread_info* slot, void (*entry)(thread_info*)) {
  try {
    slot->handle = std::thread(entry, slot);
    slot->handle.detach();
  } catch (...) {
    return -1;
  }
  return 0;
}
