// The statistics window: ring order across the wrap, kernel-time rates, trapezoid power, maturity,
// smoothing, and the records the API shows.
#include <gtest/gtest.h>

#include "gpu/gpu_stats.h"
#include "gpu/stats_ring.h"

namespace {

gpu_stats_ring ring_of(const std::vector<gpu_stats_sample>& samples) {
  gpu_stats_ring ring;
  for (const gpu_stats_sample& s : samples) ring.append(s);
  return ring;
}

gpu_stats_sample at_time(double time, double power) {
  gpu_stats_sample s;
  s.time = time;
  s.power_w = power;
  return s;
}

TEST(GpuStatsRing, StepRateNeedsBothCountersToGrow) {
  struct row {
    uint64_t hashes, previous_hashes;
    double kernel, previous_kernel;
    double khs;
  };
  const row rows[] = {
      {3000, 1000, 2.0, 1.0, 2.0},   // 2000 hashes in one kernel second
      {1000, 1000, 2.0, 1.0, 0},     // no hashes
      {2000, 1000, 1.0, 1.0, 0},     // no kernel time
      {2000, 1000, 0.5, 1.0, 0},     // kernel time went back
      {1000, 2000, 2.0, 1.0, 0},     // hashes went back
      {500500, 500, 0.25, 0, 2000},  // 500000 hashes in 0.25 s
  };
  for (const row& r : rows)
    EXPECT_DOUBLE_EQ(gpu_step_rate_khs(r.hashes, r.previous_hashes, r.kernel, r.previous_kernel),
                     r.khs)
        << r.hashes << " " << r.kernel;
}

// After the ring wraps, the oldest sample is the one after the newest; the rate spans exactly the
// 600 samples kept, measured in kernel seconds, not wall seconds.
TEST(GpuStatsRing, WindowRateSpansTheSamplesKeptAcrossTheWrap) {
  gpu_stats_ring ring;
  EXPECT_EQ(gpu_window_rate_khs(ring), 0);
  auto sample = [](uint64_t i) {
    gpu_stats_sample s;
    s.time = static_cast<double>(i) * 3;  // wall time runs faster than kernel time
    s.hashes = i * i;
    s.kernel_seconds = static_cast<double>(i) * 0.5;
    return s;
  };
  ring.append(sample(10));
  EXPECT_EQ(gpu_window_rate_khs(ring), 0) << "one sample is no window";
  ring.clear();
  for (uint64_t i = 0; i < 650; i++) ring.append(sample(i));
  ASSERT_EQ(ring.fill, gpu_stats_ring_size);
  EXPECT_EQ(ring.oldest().hashes, 50u * 50u);
  EXPECT_EQ(ring.newest().hashes, 649u * 649u);
  const double expected = (649.0 * 649 - 50.0 * 50) / ((649 - 50) * 0.5) / 1000;
  EXPECT_DOUBLE_EQ(gpu_window_rate_khs(ring), expected);

  gpu_stats_ring idle = ring_of({sample(1), sample(2)});
  idle.samples[1].kernel_seconds = idle.samples[0].kernel_seconds;
  EXPECT_EQ(gpu_window_rate_khs(idle), 0) << "no kernel time between the samples";
}

TEST(GpuStatsRing, AveragePowerIsTheTrapezoidIntegralOverTheSpan) {
  struct row {
    const char* what;
    std::vector<gpu_stats_sample> samples;
    double watts;
  };
  const row rows[] = {
      {"empty", {}, 0},
      {"one sample", {at_time(5, 100)}, 100},
      {"two samples", {at_time(0, 100), at_time(1, 200)}, 150},
      {"uneven spacing", {at_time(0, 100), at_time(1, 100), at_time(3, 200)}, 400.0 / 3},
      {"a pair at one time is left out", {at_time(0, 100), at_time(0, 300), at_time(2, 100)}, 200},
      {"no span: the newest", {at_time(5, 100), at_time(5, 300)}, 300},
      {"alternating readings",
       {at_time(0, 100), at_time(1.3, 200), at_time(2, 100), at_time(4.5, 200)},
       150},
  };
  for (const row& r : rows)
    EXPECT_NEAR(gpu_window_power_w(ring_of(r.samples)), r.watts, 1e-9) << r.what;
}

TEST(GpuStatsRing, MatureAfterSixHundredSamples) {
  gpu_stats_ring ring;
  for (int i = 0; i < gpu_stats_ring_size - 1; i++) ring.append(at_time(i, 1));
  EXPECT_FALSE(ring.mature());
  ring.append(at_time(599, 1));
  EXPECT_TRUE(ring.mature());
  ring.append(at_time(600, 1));
  EXPECT_TRUE(ring.mature());
  EXPECT_EQ(ring.fill, gpu_stats_ring_size);
  EXPECT_EQ(ring.oldest().time, 1);
  ring.clear();
  EXPECT_FALSE(ring.mature());
}

TEST(GpuStatsRing, SmoothedRateStartsAtTheFirstRate) {
  EXPECT_DOUBLE_EQ(gpu_smoothed_rate(0, 10), 10);
  EXPECT_DOUBLE_EQ(gpu_smoothed_rate(10, 20), 12);
  EXPECT_DOUBLE_EQ(gpu_smoothed_rate(-1, 5), 5);
}

// The API shows the launch rate until the statistics thread has a window rate, then the window
// rate; the valid count twice; the bus id last.
TEST(GpuStatsRecords, ApiEntryShowsTheWindowRateOnceSampled) {
  gpu_stats_reset();
  gpu_stats_update(3, 42.0, 1000, 5, 1.0);
  gpu_stats_update(3, 44.0, 500, 6, 2.0);
  gpu_stats_record record = gpu_stats_read(3);
  EXPECT_EQ(record.hashes, 1500u);
  EXPECT_DOUBLE_EQ(gpu_api_entry(record).khs, 44.0);
  gpu_stats_reading reading;
  gpu_stats_publish(3, reading, 2.5);
  EXPECT_DOUBLE_EQ(gpu_api_entry(gpu_stats_read(3)).khs, 44.0)
      << "a window without kernel time yet leaves the launch rate shown";
  reading.rate_khs = 40.0;
  reading.power_w = 150.5;
  reading.temperature_c = 63;
  reading.fan_percent = 70;
  reading.core_mhz = 1800;
  reading.memory_mhz = 9501;
  gpu_stats_publish(3, reading, 3.0);
  gpu_stats_update(3, 99.0, 10, 7, 4.0);
  record = gpu_stats_read(3);
  const api_gpu_values v = gpu_api_entry(record);
  EXPECT_DOUBLE_EQ(v.khs, 40.0) << "a launch does not replace the window rate";
  EXPECT_EQ(v.solved, 7u);
  EXPECT_EQ(v.accepted, 7u);
  EXPECT_DOUBLE_EQ(v.power_w, 150.5);
  EXPECT_EQ(v.temperature_c, 63);
  EXPECT_EQ(v.fan_percent, 70);
  EXPECT_EQ(v.core_mhz, 1800);
  EXPECT_EQ(v.memory_mhz, 9501);
  EXPECT_DOUBLE_EQ(record.smoothed_hashrate, 40.0);
  gpu_stats_publish(3, reading, 5.0);
  EXPECT_DOUBLE_EQ(gpu_stats_read(3).smoothed_hashrate, 40.0);
  EXPECT_EQ(gpu_stats_read(12).hashes, 0u) << "out of range";
  gpu_stats_reset();
  EXPECT_EQ(gpu_stats_read(3).hashes, 0u);
}

}  // namespace
