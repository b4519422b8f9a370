// Batch sizing, nonce advance and the GPU nonce-base generator.
#include "gpu/scan_math.h"

#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <atomic>

// Rounds up so every thread in the launch gets a whole number of nonces. For example, 10000 nonces
// over 8 blocks of 256 threads (2048 threads) gives (10000 + 2047) / 2048 = 5, so the base moves
// by 10240. With zero threads the division is skipped and n is returned unchanged.
uint64_t gpu_nonce_advance(uint64_t nonces_per_launch, unsigned blocks, unsigned threads_per_block) {
  const uint64_t threads = static_cast<uint64_t>(blocks) * threads_per_block;
  if (threads == 0) return nonces_per_launch;
  if (nonces_per_launch == 0) return threads;
  return (nonces_per_launch + threads - 1) / threads * threads;
}

// Scales linearly toward the target launch time. For example, 10000 nonces that took 0.099 s give
// 10000 × (0.198 / 0.099) = 20000. Written as !(x > limit), both tests also send a NaN time or a
// NaN result to the fallback branch.
uint64_t gpu_next_nonces_per_launch(uint64_t nonces_per_launch, double seconds, uint64_t hashes) {
  if (!(seconds > 0.001) || hashes == 0) return nonces_per_launch;
  const double scaled = static_cast<double>(nonces_per_launch) * (gpu_launch_target_seconds / seconds);
  if (!(scaled > static_cast<double>(gpu_min_nonces_per_launch))) return gpu_min_nonces_per_launch;
  if (scaled >= static_cast<double>(gpu_max_nonces_per_launch)) return gpu_max_nonces_per_launch;
  return static_cast<uint64_t>(scaled);
}

// The state keeps the value before the final multiply, so the output never feeds back into the
// state. A zero state would stay zero forever, which is why seed() returns 1 in place of 0.
uint64_t gpu_xorshift64star(uint64_t* state) {
  uint64_t x = *state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *state = x;
  return x * 0x2545F4914F6CDD1DULL;
}

namespace {
std::atomic<uint64_t> rng_state{0};

uint64_t seed() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int on_stack = 0;
  uint64_t s = static_cast<uint64_t>(now.tv_sec) * 1000000007ULL ^ static_cast<uint64_t>(now.tv_nsec);
  s ^= static_cast<uint64_t>(getpid()) << 32;
  s ^= reinterpret_cast<uintptr_t>(&on_stack);
  s ^= __rdtsc();
  return s == 0 ? 1 : s;
}
}  // namespace

// Each attempt steps a local copy and publishes it with a compare-and-swap. If another thread
// moved the state first, compare_exchange_weak reloads it into `state` and the step is redone, so
// no two callers return the value of the same step. The generator is seeded lazily while the
// shared state is still 0.
uint64_t gpu_nonce_random() {
  uint64_t state = rng_state.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = state == 0 ? seed() : state;
    const uint64_t value = gpu_xorshift64star(&next);
    if (rng_state.compare_exchange_weak(state, next, std::memory_order_relaxed)) return value;
  }
}
