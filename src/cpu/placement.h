// Where each miner thread runs: spread and NUMA placement rules, binding and scheduling priority.
#pragma once

#include <vector>

// CPU r in the order that uses hyper-thread siblings last: 0, 2, 4, ..., then 1, 3, 5, ...
int spread_cpu(int r, int cpu_count);

// Plain placement of miner u (u >= cpu_count: an idle reserve thread among total_threads).
int plain_cpu_for(int u, int cpu_count, int total_threads);

// NUMA placement: node_cpus are the CPUs of node (u mod nodes) below cpu_count, ascending.
// Returns -1 when the node has no usable CPU (plain placement applies then).
int numa_cpu_for(int u, int cpu_count, int nodes, const std::vector<int>& node_cpus, int total_threads);

// GPU control thread placement on the last CPUs; -1 when it is not pinned.
int gpu_control_cpu_for(int id, int gpu_threads, int cpu_count);

// Nice value for --cpu-priority p (benchmark runs never go below nice 18), and whether the idle
// scheduling class is wanted.
struct priority_plan {
  int nice = 0;
  bool idle_class = false;
};
priority_plan priority_for(int p, bool benchmark);

// NUMA placement is on: several nodes (or --numa-force) and a working libnuma.
bool numa_placement_active();

// Applies placement and priority to the calling miner thread (logs as the thread start does).
void place_miner_thread(int id, bool is_gpu);
void apply_miner_priority(int id);
