// Miner placement (spread, reserve threads, NUMA, GPU control threads) and priority, as tables.
#include <gtest/gtest.h>

#include "cpu/placement.h"

namespace {

TEST(Placement, SpreadUsesEvenCpusFirst) {
  struct row {
    int cpus;
    std::vector<int> expected;
  } rows[] = {{4, {0, 2, 1, 3}}, {5, {0, 2, 4, 1, 3}}, {2, {0, 1}}, {1, {0}}, {8, {0, 2, 4, 6, 1, 3, 5, 7}}};
  for (const row& r : rows) {
    std::vector<int> got;
    for (int u = 0; u < r.cpus; u++) got.push_back(plain_cpu_for(u, r.cpus, r.cpus));
    EXPECT_EQ(got, r.expected) << r.cpus << " CPUs";
  }
}

TEST(Placement, ReserveThreadsSpreadOverTheMachine) {
  // 4 CPUs, 6 threads: two reserve threads, step 2.
  EXPECT_EQ(plain_cpu_for(4, 4, 6), 0);
  EXPECT_EQ(plain_cpu_for(5, 4, 6), 1);
  // 4 CPUs, 10 threads: six reserve threads, step 1, wrapping.
  EXPECT_EQ(plain_cpu_for(8, 4, 10), 0);
  EXPECT_EQ(plain_cpu_for(9, 4, 10), 2);
}

TEST(Placement, NumaTakesEvenCpusOfTheNodeFirst) {
  const std::vector<int> node0 = {0, 1, 2, 3};
  // u = 0, 2, 4, 6 land on node 0 with k = 0, 1, 2, 3.
  EXPECT_EQ(numa_cpu_for(0, 8, 2, node0, 8), 0);
  EXPECT_EQ(numa_cpu_for(2, 8, 2, node0, 8), 2);
  EXPECT_EQ(numa_cpu_for(4, 8, 2, node0, 8), 1);
  EXPECT_EQ(numa_cpu_for(6, 8, 2, node0, 8), 3);
  EXPECT_EQ(numa_cpu_for(0, 8, 2, {}, 8), -1);                 // empty node: plain placement
  EXPECT_EQ(numa_cpu_for(2, 8, 2, {5, 7}, 8), 7);              // odd CPUs only
  EXPECT_EQ(numa_cpu_for(8, 8, 2, node0, 12), 0);              // reserve thread: q = 2, step 2
  EXPECT_EQ(numa_cpu_for(10, 8, 2, node0, 12), 2);
}

TEST(Placement, GpuControlThreadsShareTheLastCores) {
  EXPECT_EQ(gpu_control_cpu_for(0, 2, 16), 15);
  EXPECT_EQ(gpu_control_cpu_for(1, 2, 16), 15);
  EXPECT_EQ(gpu_control_cpu_for(8, 9, 16), 14);  // nine GPUs reserve two cores, taken in turn
  EXPECT_EQ(gpu_control_cpu_for(7, 9, 16), 15);
  EXPECT_EQ(gpu_control_cpu_for(0, 9, 16), 14);
  EXPECT_EQ(gpu_control_cpu_for(0, 1, 1), -1);   // one CPU: not pinned
}

TEST(Priority, NiceValuesAndIdleClass) {
  struct row {
    int p;
    bool benchmark;
    int nice;
    bool idle;
  } rows[] = {{0, false, 19, true}, {0, true, 18, true}, {1, false, 5, false}, {2, false, 0, false},
              {3, false, -5, false}, {5, false, -15, false}, {9, false, 18, false}};
  for (const row& r : rows) {
    const priority_plan plan = priority_for(r.p, r.benchmark);
    EXPECT_EQ(plan.nice, r.nice) << "p=" << r.p;
    EXPECT_EQ(plan.idle_class, r.idle) << "p=" << r.p;
  }
}

}  // namespace
