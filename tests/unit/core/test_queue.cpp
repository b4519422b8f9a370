// Thread queues and the thread table: order, freezing, wake-ups, and threads that freeze on exit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/runtime.h"

using namespace std::chrono_literals;

TEST(QueueThreaded, ManyProducersOneConsumerKeepsEachProducersOrder) {
  auto q = queue_new();
  ASSERT_TRUE(q);
  constexpr int producers = 4, per_producer = 2000;
  static int tokens[producers][per_producer];
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; p++)
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_producer; i++) ASSERT_TRUE(queue_push(q.get(), &tokens[p][i]));
    });
  int next[producers] = {};
  for (int received = 0; received < producers * per_producer; received++) {
    int* item = static_cast<int*>(queue_pop(q.get()));
    ASSERT_NE(item, nullptr);
    const long offset = item - &tokens[0][0];
    const int p = static_cast<int>(offset / per_producer);
    ASSERT_EQ(offset % per_producer, next[p]) << "producer " << p << " out of order";
    next[p]++;
  }
  for (auto& t : threads) t.join();
}

TEST(QueueThreaded, FreezeWakesWaiterAndRefusesPushes) {
  auto q = queue_new();
  std::atomic<bool> woke{false};
  void* popped = reinterpret_cast<void*>(1);
  std::thread waiter([&] {
    popped = queue_pop(q.get());
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load()) << "pop must wait while the queue is empty and open";
  queue_freeze(q.get());
  waiter.join();
  EXPECT_EQ(popped, nullptr);
  int item = 0;
  EXPECT_FALSE(queue_push(q.get(), &item));
  EXPECT_EQ(queue_pop(q.get()), nullptr) << "a frozen, empty queue never blocks";
}

TEST(QueueThreaded, NullItemIsDeliveredAndItemsBeforeFreezeStillDrain) {
  auto q = queue_new();
  int a = 0;
  ASSERT_TRUE(queue_push(q.get(), &a));
  ASSERT_TRUE(queue_push(q.get(), nullptr));  // a stop request travels as a null item
  queue_freeze(q.get());
  EXPECT_EQ(queue_pop(q.get()), &a);
  EXPECT_EQ(q->items.size(), 1u);
  EXPECT_EQ(queue_pop(q.get()), nullptr);
  EXPECT_TRUE(q->items.empty());
}

namespace {
std::atomic<int> slot_runs{0};
void count_and_leave(thread_info* slot) { slot_runs += slot->id; }
void drain_until_frozen(thread_info* slot) {
  while (queue_pop(slot->queue) != nullptr) slot_runs++;
}
}  // namespace

TEST(QueueThreaded, ThreadTableSlotsAndQueueFrozenWhenThreadEnds) {
  thread_count = 3;
  ASSERT_TRUE(allocate_thread_table());
  ASSERT_TRUE(allocate_thread_stats());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(thread_stats) % 64, 0u);
  EXPECT_EQ(thread_stats[2].hash_count.load(), 0u);
  EXPECT_EQ(reinterpret_cast<char*>(&restart_flags[1]) - reinterpret_cast<char*>(&restart_flags[0]),
            128);
  set_all_restart_flags();
  EXPECT_EQ(restart_flag(2).load(), 1);
  for (int i = 0; i < thread_count + thread_table_spare_slots; i++) EXPECT_EQ(thr_info[i].id, i);

  slot_runs = 0;
  thread_info* workio = &thr_info[slot_workio(thread_count)];
  ASSERT_TRUE(slot_create_queue(workio));
  ASSERT_EQ(start_thread(workio, count_and_leave), 0);
  ASSERT_TRUE(join_thread(workio));
  EXPECT_EQ(slot_runs.load(), 3);
  int item = 0;
  EXPECT_FALSE(queue_push(workio->queue, &item)) << "an ended thread's queue refuses work";
  EXPECT_FALSE(join_thread(workio)) << "joined once only";

  // Other slots run detached: nothing can wait for them, so watch the count instead.
  // The slot is never destroyed: the detached thread touches it after its body returns, and nothing
  // orders that against destructors at exit (the program itself never runs them).
  static thread_info& detached_slot = *new thread_info;
  thread_info* api = &detached_slot;
  api->id = slot_api(thread_count);
  ASSERT_TRUE(slot_create_queue(api));
  ASSERT_EQ(start_thread(api, drain_until_frozen), 0);
  EXPECT_FALSE(join_thread(api));
  for (int i = 0; i < 5; i++) ASSERT_TRUE(queue_push(api->queue, &item));
  queue_freeze(api->queue);
  for (int wait = 0; wait < 500 && slot_runs.load() < 3 + 5; wait++)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(slot_runs.load(), 3 + 5);
  thread_count = 0;
}
