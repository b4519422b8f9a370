// Miner threads: start-up entry points and the per-thread loop.
#pragma once

#include <cstdint>

struct thread_info;
struct work;

// Thread entry of miner ids 0 .. thread_count-1.
void miner_thread(thread_info* thr);

// Start-up step before the miners start: current_work from the user connection, or in benchmark
// mode a synthetic job made locally that no hash can meet.
void prepare_initial_work();
// Start-up step: creates each miner slot's queue and starts the miner threads in id order; false
// (after the log line) on failure.
bool start_miner_threads();

// The synthetic benchmark job (random pre-PoW hash and timestamp, or a random header; zero target).
void make_benchmark_work(work& w);

// Benchmark rate from the hash counters since the first scan (H/s).
double benchmark_hashrate();

// The loops a GPU control thread runs (miner ids below gpu_thread_count); set by the wiring before
// the miner threads start. A loop returns after an error (1) or, for PEPEPOW, at once when the GPU
// has no PEPEPOW kernel (0).
struct gpu_miner_loops {
  int (*hoohash)(int gpu_index, work& w) = nullptr;
  int (*pepew)(int gpu_index, work& w) = nullptr;
};
void set_gpu_miner_loops(const gpu_miner_loops& loops);
