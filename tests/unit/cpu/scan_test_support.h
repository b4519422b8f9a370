// Shared by the CPU scan suites: a two-thread table with the work I/O queue, and the solutions the
// scan loops left in that queue.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/runtime.h"
#include "core/settings.h"
#include "cpu/miner.h"
#include "net/workio.h"

namespace scan_test {

// Solutions waiting in the work I/O queue, taken without blocking.
inline std::vector<std::unique_ptr<workio_request>> take_queued() {
  std::vector<std::unique_ptr<workio_request>> out;
  thread_queue* q = thr_info[slot_workio(thread_count)].queue;
  mutex_lock guard(q->lock);
  while (!q->items.empty()) {
    out.emplace_back(static_cast<workio_request*>(q->items.front()));
    q->items.pop_front();
  }
  return out;
}

inline size_t queued_count() {
  thread_queue* q = thr_info[slot_workio(thread_count)].queue;
  mutex_lock guard(q->lock);
  return q->items.size();
}

// Two CPU threads, no GPU, the work I/O queue, both restart flags clear; settings restored after.
class two_thread_table : public testing::Test {
 protected:
  void SetUp() override {
    saved = settings;
    thread_count = 2;
    cpu_thread_count = 2;
    gpu_thread_count = 0;
    ASSERT_TRUE(allocate_thread_table());
    ASSERT_TRUE(allocate_thread_stats());
    ASSERT_TRUE(slot_create_queue(&thr_info[slot_workio(thread_count)]));
    restart_flag(0) = 0;
    restart_flag(1) = 0;
  }
  void TearDown() override {
    settings = saved;
    runtime_modes_reset();
  }
  miner_settings saved;
};

}  // namespace scan_test
