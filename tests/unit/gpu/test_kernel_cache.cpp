// Cache preference and shared-memory carveout of the mining kernel.
#include <gtest/gtest.h>

#include "gpu/driver_api.h"
#include "gpu/kernel_cache.h"

namespace {

TEST(GpuCachePreference, DefaultsAndOverrides) {
  struct row {
    int capability;
    const char* override_text;
    int preference;
  };
  const row rows[] = {
      {70, nullptr, cu::func_cache_prefer_equal},
      {75, nullptr, cu::func_cache_prefer_equal},
      {61, nullptr, cu::func_cache_prefer_l1},
      {86, nullptr, cu::func_cache_prefer_l1},
      {120, nullptr, cu::func_cache_prefer_l1},
      {86, "prefer_shared", cu::func_cache_prefer_shared},
      {75, "PREFER_L1", cu::func_cache_prefer_l1},
      {86, "Prefer_Equal", cu::func_cache_prefer_equal},
      {86, "prefer_none", cu::func_cache_prefer_l1},  // not one of the three: default
      {70, "", cu::func_cache_prefer_equal},
      {70, "prefer_l1 ", cu::func_cache_prefer_equal},  // exact names only
  };
  for (const row& r : rows)
    EXPECT_EQ(gpu_cache_preference(r.capability, r.override_text), r.preference)
        << r.capability << " " << (r.override_text ? r.override_text : "(unset)");
  EXPECT_STREQ(gpu_cache_preference_name(cu::func_cache_prefer_l1), "PreferL1");
  EXPECT_STREQ(gpu_cache_preference_name(cu::func_cache_prefer_shared), "PreferShared");
  EXPECT_STREQ(gpu_cache_preference_name(cu::func_cache_prefer_equal), "PreferEqual");
}

TEST(GpuCarveout, SnapsAtTheStepBoundaries) {
  struct row {
    long percent;
    int snapped;
  };
  const row rows[] = {{-5, 0},  {0, 0},   {12, 0},  {13, 25},  {37, 25},   {38, 50},
                      {62, 50}, {63, 75}, {87, 75}, {88, 100}, {100, 100}, {5000, 100}};
  for (const row& r : rows) EXPECT_EQ(gpu_snap_carveout(r.percent), r.snapped) << r.percent;
}

TEST(GpuCarveout, DefaultsAndOverrides) {
  struct row {
    int capability;
    const char* override_text;
    int carveout;
  };
  const row rows[] = {
      {70, nullptr, 25},
      {61, nullptr, 50},
      {75, nullptr, 50},
      {89, nullptr, 50},
      {90, nullptr, 0},
      {120, nullptr, 0},
      {86, "30", 25},
      {90, " 62 ", 50},
      {70, "100", 100},
      {86, "-40", 0},
      {90, "99999999999999999999", 100},
      {86, "abc", 50},
      {86, "40%", 50},
      {86, "", 50},
      {70, "1e2", 25},
  };
  for (const row& r : rows)
    EXPECT_EQ(gpu_carveout(r.capability, r.override_text), r.carveout)
        << r.capability << " " << (r.override_text ? r.override_text : "(unset)");
}

}  // namespace
