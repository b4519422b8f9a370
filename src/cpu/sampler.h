// The 30-second CPU sampler: per-thread and total rates, the "Rolling hashrate" line, the bridge
// rewards query and, for XELIS, the thread-scaling step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct thread_stat;

constexpr double sample_interval_seconds = 30.0;

struct sampler_state {
  double last_sample_time = 0;            // 0 until the first call
  std::vector<uint64_t> prev_hash_count;  // grows with the thread count (no 1024-thread ceiling)
  int report_counter = 0;
  std::mutex lock;  // one caller at a time; a second concurrent caller returns at once
};

extern sampler_state cpu_sampler;

// Takes a sample when `interval` has passed since the last one: stores each thread's rate in
// stats[i].hashrate and returns true with the total in *total. The first call only starts the
// clock.
bool sampler_take_sample(sampler_state& s, double now, int threads, thread_stat* stats,
                         double* total, double interval = sample_interval_seconds);

// Whether sample number k (report_counter before the increment) prints the line: PEPEPOW prints
// every fourth sample, Hoohash and XELIS every sample.
bool sampler_should_report(int k, bool hoohash, bool xelis);

// The two forms of the rolling line (below and from 1000 H/s), without the log prefix.
// Readings that are not above 0 print as "???". Returns the length written.
int format_rolling_line(char* out, size_t size, double total, double temp_c, double mhz,
                        double power_w);

// The periodic entry called from the stratum threads, miner 0 and share results.
void scaling_controller(int thread_count);

// Wall-clock seconds as the controller sees them; tests replace the clock (nullptr restores it).
using sampler_clock_fn = double (*)();
void set_sampler_clock(sampler_clock_fn clock);
