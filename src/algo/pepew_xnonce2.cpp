// The two process-wide extranonce2 counters of PEPEPOW (CPU threads, GPU threads), seeded once
// each.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "algo/pepew.h"

namespace {

struct xnonce2_counter {
  std::atomic<uint32_t> value{0};
  std::atomic_flag seeding = ATOMIC_FLAG_INIT;
  std::atomic<bool> seeded{false};
};

xnonce2_counter counters[2];

uint32_t counter_seed() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t x = (uint64_t)now.tv_nsec ^ ((uint64_t)getpid() * 2654435761ULL);
  x ^= x >> 17;
  x ^= x << 31;
  x ^= x >> 8;
  const uint32_t seed = (uint32_t)(x >> 32) ^ (uint32_t)x;
  return seed ? seed : 0xDEADBEEFu;
}

}  // namespace

uint32_t pepew_take_xnonce2(pepew_counter which) {
  xnonce2_counter& counter = counters[which == pepew_counter::cpu ? 0 : 1];
  if (!counter.seeding.test_and_set(std::memory_order_acq_rel)) {
    counter.value.store(counter_seed(), std::memory_order_relaxed);
    counter.seeded.store(true, std::memory_order_release);
  } else {
    while (!counter.seeded.load(std::memory_order_acquire))
      std::this_thread::sleep_for(std::chrono::microseconds(1));
  }
  uint32_t value = counter.value.fetch_add(1, std::memory_order_relaxed);
  if (value == 0)
    value = counter.value.fetch_add(1, std::memory_order_relaxed);  // 0 means "none yet" to callers
  return value;
}
