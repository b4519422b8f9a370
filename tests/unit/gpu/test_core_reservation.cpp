// CPU cores reserved for pinned GPU control threads.
#include <gtest/gtest.h>

#include "gpu/core_reservation.h"

namespace {

TEST(GpuCoreReservation, TwoGpusShareALogicalCpu) {
  struct row {
    int gpus, physical, logical;
    int reserved, threads_per_core, free_for_cpu;
  };
  const row rows[] = {
      {7, 4, 8, 4, 2, 4},                       // four cores with two threads each: two cores left
      {1, 4, 8, 1, 2, 6},                       // one logical CPU still takes its whole core
      {3, 4, 4, 2, 1, 2}, {16, 2, 4, 4, 2, 0},  // never more than the logical CPUs
      {2, 1, 1, 1, 1, 0}, {4, 0, 8, 2, 1, 6},   // no core ids: every logical CPU counts as a core
  };
  for (const row& r : rows) {
    const gpu_core_reservation plan = gpu_plan_core_reservation(r.gpus, r.physical, r.logical);
    EXPECT_EQ(plan.reserved, r.reserved) << r.gpus << " GPUs";
    EXPECT_EQ(plan.threads_per_core, r.threads_per_core) << r.gpus << " GPUs";
    EXPECT_EQ(plan.free_for_cpu, r.free_for_cpu) << r.gpus << " GPUs";
  }
}

}  // namespace
