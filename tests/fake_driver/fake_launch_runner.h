// One fake device's execution engine: launches run in submission order on a few CPU threads, each
// taking a slice of the launch's global thread range; completion is tracked by sequence number so
// events and synchronisation can ask "has launch N ended?".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gpu/driver_api.h"
#include "gpu/kernels/kernel_host.h"

struct fake_launch {
  gpu_host_kernel_fn body = nullptr;
  gpu_host_launch launch;
  std::vector<uint64_t> argument_words;   // copies of the arguments, taken at launch time
  std::vector<void*> arguments;           // launch.parameters points here
  cu_result outcome = cu::success;        // not success: the launch fails while running, body unrun
  std::chrono::microseconds modelled{0};  // the launch lasts at least this long
  // The launch's time on the device clock: this when set (a modelled launch, which does not wait
  // for it), else its real duration.
  std::optional<uint64_t> device_ns;
  // Fault effects once every slice has run; called under the runner's lock.
  std::function<void(fake_launch&)> after;

  // Runner bookkeeping.
  uint64_t sequence = 0;
  unsigned slices = 1;
  unsigned next_slice = 0;
  unsigned done_slices = 0;
  std::chrono::steady_clock::time_point started;
};

class fake_launch_runner {
 public:
  // `inline_runs`: run each launch to its end inside submit() on the calling thread, starting no
  // threads (for forked children: ThreadSanitizer cannot follow threads started after a fork of
  // a process that had threads).
  fake_launch_runner(unsigned threads, bool inline_runs)
      : threads_(threads ? threads : 1), inline_runs_(inline_runs) {}
  fake_launch_runner(const fake_launch_runner&) = delete;
  fake_launch_runner& operator=(const fake_launch_runner&) = delete;

  // Queues a launch and returns its sequence number (1, 2, ...).
  uint64_t submit(std::unique_ptr<fake_launch> launch);
  // A launch that never ends: it and every later launch stay pending for good.
  uint64_t submit_hung();
  uint64_t last_submitted();
  // True once launch `sequence` (and all before it) ended, or the device holds an error; *result
  // is the device's error, success if none.
  bool done_through(uint64_t sequence, cu_result* result);
  // Blocks until launch `sequence` ended (forever behind a hung launch); the device's error.
  cu_result wait_through(uint64_t sequence);
  cu_result wait_all() { return wait_through(last_submitted()); }
  // Waits for the launches that can still end; true when the device is hung.
  bool wait_until_settled();
  // The device's sticky error (a failed launch spoils the context until it is destroyed).
  cu_result error();
  // The context was destroyed: forget the error and the hang. Call only when settled.
  void reset();
  // The device clock (ns: the sum of the launches' device times) when launch `sequence` ended
  // (0 for sequence 0): success, not ready, the device's error, or invalid value when the launch
  // is too far back to remember.
  cu_result clock_at(uint64_t sequence, uint64_t* ns);

 private:
  void start_workers();  // lock held
  void work(unsigned index);
  void run_inline(std::unique_lock<std::mutex>& guard, std::unique_ptr<fake_launch> launch);
  // The launch at the head of the line ended: fault effects, errors, waiters. Lock held.
  void complete(fake_launch& launch);

  const unsigned threads_;
  const bool inline_runs_;
  std::mutex lock_;
  std::condition_variable work_ready_;
  std::condition_variable launch_done_;
  std::deque<std::unique_ptr<fake_launch>> queue_;
  std::vector<std::thread> workers_;  // never joined: the state that owns them is never destroyed
  uint64_t submitted_ = 0;
  uint64_t completed_ = 0;
  uint64_t hung_at_ = 0;  // sequence of the hung launch, 0 when none
  cu_result error_ = cu::success;
  static constexpr size_t clock_history = 4096;
  uint64_t clock_ns_ = 0;
  std::array<uint64_t, clock_history> clock_after_{};  // clock when launch n ended, at n % size
};
