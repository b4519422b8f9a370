// Process-wide runtime state shared by the threads: counts, per-miner arrays, the run flag and the
// thread table. Written by the main thread before the first thread starts, except where noted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>

#include "core/thread_annotations.h"

// Counts sized by the main thread during start-up.
extern int cpu_count;         // configured processors, at least 1
extern int thread_count;      // miner threads (CPU scanners + GPU control threads + idle reserve)
extern int gpu_thread_count;  // GPU control threads, miner ids 0 .. gpu_thread_count-1
extern int cpu_thread_count;  // CPU scanning threads
extern bool threads_given;    // -t gave a positive count
extern bool stats_allowed;    // password contains "stats" or the user is "benchmark"
extern bool numa_placement;   // more than one NUMA node and not --numa-never: miners place memory per node

// Every long-running loop runs while this is 1; cleanup_and_exit clears it.
extern std::atomic<uint8_t> keep_running;

// Fee state polled by the miner threads (written by the fee code).
extern std::atomic<uint8_t> fee_window_active;
extern std::atomic<uint8_t> fee_connected;

// A FIFO of opaque pointers. Once frozen (its thread ended), pushes are refused.
struct thread_queue {
  annotated_mutex lock;
  std::deque<void*> items GUARDED_BY(lock);
  bool frozen GUARDED_BY(lock) = false;
  std::condition_variable_any signal;
};

// Empty, not frozen; null when memory runs out.
std::unique_ptr<thread_queue> queue_new();
// Appends item unless the queue is frozen (or memory runs out); wakes a waiter either way.
bool queue_push(thread_queue* q, void* item);
// Waits for an item and removes it. Returns null only once the queue is frozen and empty, so a
// spurious wake-up never looks like the end of the queue.
void* queue_pop(thread_queue* q);
// Refuses later pushes and wakes every waiter; a thread freezes its own queue when it ends.
void queue_freeze(thread_queue* q);

// One thread slot. Slots: 0..n-1 miners, n workio, n+2 user stratum, n+3 fee stratum, n+4 API,
// n+5 sensors (n = thread_count); n+1 and n+6..n+9 unused.
struct thread_info {
  int id = 0;
  pthread_t handle{};
  bool started = false;  // a joinable thread runs in this slot (only the work I/O slot's is joinable)
  thread_queue* queue = nullptr;              // the slot's queue (owned below)
  std::unique_ptr<thread_queue> owned_queue;  // created by the main thread before the thread starts
};
extern thread_info* thr_info;
constexpr int thread_table_spare_slots = 10;

constexpr int slot_workio(int n) { return n; }
constexpr int slot_user_stratum(int n) { return n + 2; }
constexpr int slot_fee_stratum(int n) { return n + 3; }
constexpr int slot_api(int n) { return n + 4; }
constexpr int slot_sensors(int n) { return n + 5; }

// Per-miner flags, each in its own 128-byte block so that setting one never disturbs another's cache line.
struct alignas(128) restart_flag_block {
  std::atomic<uint8_t> flag{0};
};
extern restart_flag_block* restart_flags;  // thread_count blocks, zeroed
inline std::atomic<uint8_t>& restart_flag(int miner_id) { return restart_flags[miner_id].flag; }
void set_all_restart_flags();
// Sleeps until this miner's restart flag is set (set_all_restart_flags wakes it), the run ends, or
// limit passes; true unless the time ran out.
bool wait_for_restart(int miner_id, std::chrono::milliseconds limit);

struct alignas(8) thread_stat {
  double hashrate;                   // sampled H/s
  std::atomic<uint64_t> hash_count;  // running count, incremented per hash
  uint64_t reserved[9];
};
static_assert(sizeof(thread_stat) == 88, "eleven 8-byte fields");
extern thread_stat* thread_stats;    // 64-byte aligned, zeroed
extern annotated_mutex thread_hashrates_lock;
extern double* thread_hashrates PT_GUARDED_BY(thread_hashrates_lock);  // smoothed H/s per miner

// Allocates the thread table (thread_count + 10 slots, ids set), the restart flags and
// thread_hashrates for thread_count miners; false when memory runs out. Main thread, before threads.
bool allocate_thread_table();
// Allocates thread_stats for thread_count miners; false when memory runs out.
bool allocate_thread_stats();
// Creates the slot's queue; false when memory runs out.
bool slot_create_queue(thread_info* slot);

// The single orderly exit; never returns. Safe from any thread (never from a signal handler); a second
// caller waits for the first to end the process.
[[noreturn]] void cleanup_and_exit(int status);

// True once cleanup_and_exit has begun (exit signals are ignored from then on).
bool exit_in_progress();

// Where a hook runs on the exit path: `restore` between the two "Cleaning up" lines (CPU registers),
// `release` after the pause (dummy X server, node client), in registration order within a phase.
enum class exit_phase { restore, release };
void register_exit_hook(exit_phase phase, void (*hook)());
inline void register_exit_hook(void (*hook)()) { register_exit_hook(exit_phase::release, hook); }

// Creates the thread for a slot running entry(slot); returns 0 on success (else the error number).
// Exceptions never leave the thread: one that escapes entry is logged and ends the process.
int start_thread(thread_info* slot, void (*entry)(thread_info*));
// Waits for the work I/O slot's thread to end; false for any other slot (their threads are detached).
bool join_thread(thread_info* slot);

// Ends the process at once with status, after flushing output; for paths that have already cleaned up.
// Other threads may still run, so global destructors must not (they would free state in use).
[[noreturn]] void terminate_process(int status);
