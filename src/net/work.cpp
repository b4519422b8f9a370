// The shared current work, the work record's reset helpers and the random start-nonce source.
#include "net/work.h"

#include <unistd.h>
#include <x86intrin.h>

work current_work;
annotated_mutex current_work_lock;
time_t current_work_time = 0;

std::atomic<double> net_diff{0.0};
std::atomic<double> last_stratum_diff{0.0};
std::atomic<uint64_t> nonce_rng{0};

void work_free_owned(work& w) {
  w.txs.clear();
  w.workid.clear();
  w.job_id.clear();
  w.xnonce2.clear();
}

void work_clear(work& w) { w = work{}; }

uint64_t nonce_rng_next() {
  uint64_t x = nonce_rng.load(std::memory_order_relaxed);
  if (x == 0) {
    int on_stack = 0;
    x = reinterpret_cast<uintptr_t>(&on_stack) ^ (static_cast<uint64_t>(time(nullptr)) << 32) ^
        static_cast<uint64_t>(getpid());
    x ^= __rdtsc();
    if (x == 0) x = 1;
  }
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  // Callers race without a lock on purpose: a lost update only changes which value is drawn.
  nonce_rng.store(x, std::memory_order_relaxed);
  return x * 0x2545F4914F6CDD1Dull;
}
