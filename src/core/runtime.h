// Process-wide runtime state shared by the threads: counts, per-miner arrays, the run flag and the
// thread table. Written by the main thread before the first thread starts, except where noted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

// Counts sized by the main thread during start-up.
extern int cpu_count;         // configured processors, at least 1
extern int thread_count;      // miner threads (CPU scanners + GPU control threads + idle reserve)
extern int gpu_thread_count;  // GPU control threads, miner ids 0 .. gpu_thread_count-1
extern int cpu_thread_count;  // CPU scanning threads
extern bool threads_given;    // -t gave a positive count
extern bool stats_allowed;    // password contains "stats" or the user is "benchmark"

// Every long-running loop runs while this is 1; cleanup_and_exit clears it.
extern std::atomic<uint8_t> keep_running;

// Fee state polled by the miner threads (written by the fee code).
extern std::atomic<uint8_t> fee_window_active;
extern std::atomic<uint8_t> fee_connected;

// A FIFO of opaque pointers. Once frozen (its thread ended), pushes are refused.
struct thread_queue {
  std::deque<void*> items;
  bool frozen = false;  // guarded by lock
  std::mutex lock;
  std::condition_variable signal;
};

thread_queue* queue_new();
bool queue_push(thread_queue* q, void* item);
void* queue_pop(thread_queue* q);  // waits; nullptr after an empty wake-up
void queue_freeze(thread_queue* q);

// One thread slot. Slots: 0..n-1 miners, n workio, n+2 user stratum, n+3 fee stratum, n+4 API,
// n+5 sensors (n = thread_count).
struct thread_info {
  int id = 0;
  std::thread handle;
  thread_queue* queue = nullptr;
};
extern thread_info* thr_info;

constexpr int slot_workio(int n) { return n; }
constexpr int slot_user_stratum(int n) { return n + 2; }
constexpr int slot_fee_stratum(int n) { return n + 3; }
constexpr int slot_api(int n) { return n + 4; }
constexpr int slot_sensors(int n) { return n + 5; }

// Per-miner arrays indexed by miner id.
constexpr int restart_flag_stride = 128;  // one flag per 128-byte block (no false sharing)
extern uint8_t* restart_flags_block;       // thread_count * 128 bytes
inline std::atomic<uint8_t>& restart_flag(int miner_id) {
  return *reinterpret_cast<std::atomic<uint8_t>*>(restart_flags_block +
                                                  miner_id * restart_flag_stride);
}
void set_all_restart_flags();

struct alignas(8) thread_stat {
  double hashrate;                   // sampled H/s
  std::atomic<uint64_t> hash_count;  // running count, incremented per hash
  uint64_t reserved[9];
};
static_assert(sizeof(thread_stat) == 88, "eleven 8-byte fields");
extern thread_stat* thread_stats;    // 64-byte aligned, zeroed
extern double* thread_hashrates;     // smoothed H/s per miner
extern std::mutex thread_hashrates_lock;

// The single orderly exit; never returns. Safe to call from any thread (not from a signal handler).
[[noreturn]] void cleanup_and_exit(int status);

// Subsystems register what must run on the exit path (restore MSRs, close the node client, ...).
void register_exit_hook(void (*hook)());

// Creates the thread for a slot running entry(slot); returns 0 on success.
int start_thread(thread_info* slot, void (*entry)(thread_info*));
