// The fake device's execution engine (see the header).
#include "fake_launch_runner.h"

// Numbers start at 1 because submitted_ starts at 0 and is pre-incremented under the lock, so
// sequence 0 can mean "before any launch".
uint64_t fake_launch_runner::submit(std::unique_ptr<fake_launch> launch) {
  std::unique_lock<std::mutex> guard(lock_);
  launch->sequence = ++submitted_;
  // Once a hung launch exists, a later launch gets its number but is dropped here without running,
  // so completed_ never reaches it until reset().
  if (hung_at_ != 0) return launch->sequence;  // queued behind a launch that never ends
  if (inline_runs_) {
    // run_inline drops the lock while the body runs, then retakes it and completes the launch, so
    // submit returns only after this launch has ended.
    run_inline(guard, std::move(launch));
    return submitted_;
  }
  // A successful launch is split into one slice per worker thread, for example 4 threads give 4
  // slices; a failing launch runs no body, so one slice is enough to reach complete().
  launch->slices = launch->outcome == cu::success ? threads_ : 1;
  queue_.push_back(std::move(launch));
  start_workers();
  // Workers only take slices from the front of the queue, so launches run and complete strictly in
  // submission order.
  work_ready_.notify_all();
  return submitted_;
}

uint64_t fake_launch_runner::submit_hung() {
  std::lock_guard<std::mutex> guard(lock_);
  ++submitted_;
  // Only the first hung launch is recorded: everything numbered after it is already stuck behind
  // it.
  if (hung_at_ == 0) hung_at_ = submitted_;
  return submitted_;
}

uint64_t fake_launch_runner::last_submitted() {
  std::lock_guard<std::mutex> guard(lock_);
  return submitted_;
}

bool fake_launch_runner::done_through(uint64_t sequence, cu_result* result) {
  std::lock_guard<std::mutex> guard(lock_);
  *result = error_;
  // The error is sticky, so once it is set every sequence counts as done and pollers stop waiting.
  return error_ != cu::success || completed_ >= sequence;
}

cu_result fake_launch_runner::wait_through(uint64_t sequence) {
  std::unique_lock<std::mutex> guard(lock_);
  launch_done_.wait(guard, [&] { return error_ != cu::success || completed_ >= sequence; });
  return error_;
}

bool fake_launch_runner::wait_until_settled() {
  std::unique_lock<std::mutex> guard(lock_);
  // The hung launch and all later ones never end, so wait only through the one before it: hung_at_
  // 5 waits for completed_ 4.
  const uint64_t last_that_ends = hung_at_ != 0 ? hung_at_ - 1 : submitted_;
  launch_done_.wait(guard, [&] { return completed_ >= last_that_ends; });
  return hung_at_ != 0;
}

cu_result fake_launch_runner::error() {
  std::lock_guard<std::mutex> guard(lock_);
  return error_;
}

void fake_launch_runner::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  error_ = cu::success;
  hung_at_ = 0;
  // Launches dropped with the context end at the current clock.
  for (uint64_t n = completed_ + 1, left = clock_history; n <= submitted_ && left > 0; n++, left--)
    clock_after_[n % clock_history] = clock_ns_;
  // Counting every submitted launch as completed, including the hung one and those behind it,
  // releases anyone waiting on them.
  completed_ = submitted_;
}

cu_result fake_launch_runner::clock_at(uint64_t sequence, uint64_t* ns) {
  std::lock_guard<std::mutex> guard(lock_);
  if (sequence == 0) {
    *ns = 0;
    return cu::success;
  }
  // Not ended yet: report the sticky error if there is one, otherwise not ready.
  if (completed_ < sequence) return error_ != cu::success ? error_ : cu::error_not_ready;
  // The ring keeps the last 4096 completions; with completed_ 5000, sequence 904 is 4096 back and
  // its slot already holds a newer launch.
  if (completed_ - sequence >= clock_history) return cu::error_invalid_value;
  *ns = clock_after_[sequence % clock_history];
  return cu::success;
}

void fake_launch_runner::start_workers() {
  // Workers are started lazily on the first queued launch, one per thread up to threads_.
  while (workers_.size() < threads_) {
    const unsigned index = static_cast<unsigned>(workers_.size());
    workers_.emplace_back([this, index] { work(index); });
  }
}

void fake_launch_runner::work(unsigned) {
  std::unique_lock<std::mutex> guard(lock_);
  while (true) {
    // Sleeps until the front launch has an unclaimed slice; once all slices are claimed, idle
    // workers sleep until complete() pops it and notifies.
    work_ready_.wait(guard, [&] {
      return !queue_.empty() && queue_.front()->next_slice < queue_.front()->slices;
    });
    fake_launch& launch = *queue_.front();
    // The slice is claimed under the lock so each is taken once; the first claimer stamps the
    // start time.
    const unsigned slice = launch.next_slice++;
    if (slice == 0) launch.started = std::chrono::steady_clock::now();
    // The lock is dropped while the body runs so slices run in parallel; the launch stays at the
    // queue front until its last slice ends, so the reference stays valid.
    guard.unlock();
    if (launch.outcome == cu::success && launch.body) {
      const uint64_t total = uint64_t{launch.launch.grid} * launch.launch.block;
      // An even split of the global thread range: total 10 over 4 slices gives [0,2), [2,5),
      // [5,7), [7,10); a slice can be empty when total is below the slice count.
      const uint64_t first = total * slice / launch.slices;
      const uint64_t end = total * (slice + 1) / launch.slices;
      if (first < end) launch.body(launch.launch, first, end);
    }
    guard.lock();
    // Only the worker that finishes the last slice completes the launch; the others go back to
    // waiting.
    if (++launch.done_slices < launch.slices) continue;
    // The last slice ended: hold the launch for its modelled time, then complete it.
    const auto ends = launch.started + launch.modelled;
    // Only a successful launch is held for its modelled time, and the sleep happens without the
    // lock.
    if (launch.outcome == cu::success && std::chrono::steady_clock::now() < ends) {
      guard.unlock();
      std::this_thread::sleep_until(ends);
      guard.lock();
    }
    // Pop and notify after completing so workers see the next launch at the front.
    complete(launch);
    queue_.pop_front();
    work_ready_.notify_all();
  }
}

void fake_launch_runner::run_inline(std::unique_lock<std::mutex>& guard,
                                    std::unique_ptr<fake_launch> launch) {
  guard.unlock();
  launch->started = std::chrono::steady_clock::now();
  if (launch->outcome == cu::success && launch->body) {
    // The whole global thread range runs in one call on the submitting thread.
    launch->body(launch->launch, 0, uint64_t{launch->launch.grid} * launch->launch.block);
    std::this_thread::sleep_until(launch->started + launch->modelled);
  }
  guard.lock();
  complete(*launch);
}

void fake_launch_runner::complete(fake_launch& launch) {
  // The fault hook runs under the lock before the clock and completion are recorded.
  if (launch.after) launch.after(launch);
  const auto real = std::chrono::steady_clock::now() - launch.started;
  // The device clock advances by device_ns when set, otherwise by the real time since start, which
  // includes any modelled sleep.
  clock_ns_ += launch.device_ns ? *launch.device_ns
                                : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(real).count());
  clock_after_[launch.sequence % clock_history] = clock_ns_;
  // The first failing launch decides the error; later failures do not replace it.
  if (launch.outcome != cu::success && error_ == cu::success) error_ = launch.outcome;
  // Completion is in order, so completed_ only grows and covers every earlier sequence.
  completed_ = launch.sequence;
  launch_done_.notify_all();
}
