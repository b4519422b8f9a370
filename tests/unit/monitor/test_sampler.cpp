// The 30-second sampler and the two forms of the "Rolling hashrate" line.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "cpu/sampler.h"

namespace {

std::string rolling(double total, double temp, double mhz, double power) {
  char line[512];
  format_rolling_line(line, sizeof line, total, temp, mhz, power);
  return line;
}

TEST(Sampler, SamplesOnlyAfterThirtySecondsAndCoversManyThreads) {
  constexpr int threads = 3000;  // far beyond the 1024 entries of a fixed table
  std::unique_ptr<thread_stat[]> stats(new thread_stat[threads]());
  sampler_state s;
  double total = -1;
  EXPECT_FALSE(sampler_take_sample(s, 1000.0, threads, stats.get(), &total));  // starts the clock
  for (int i = 0; i < threads; i++) stats[i].hash_count.store(30ull * (i % 7 + 1));
  EXPECT_FALSE(sampler_take_sample(s, 1029.0, threads, stats.get(), &total));
  EXPECT_EQ(total, -1);
  ASSERT_TRUE(sampler_take_sample(s, 1030.0, threads, stats.get(), &total));
  double expected = 0;
  for (int i = 0; i < threads; i++) {
    EXPECT_DOUBLE_EQ(stats[i].hashrate, i % 7 + 1.0) << i;
    expected += i % 7 + 1.0;
  }
  EXPECT_DOUBLE_EQ(total, expected);
  // The next sample counts only what was hashed since this one.
  for (int i = 0; i < threads; i++) stats[i].hash_count.fetch_add(60);
  ASSERT_TRUE(sampler_take_sample(s, 1060.0, threads, stats.get(), &total));
  EXPECT_DOUBLE_EQ(stats[threads - 1].hashrate, 2.0);
  EXPECT_DOUBLE_EQ(total, 2.0 * threads);
}

TEST(Sampler, ClockSetBackwardsRestartsTheInterval) {
  thread_stat stats[1] = {};
  sampler_state s;
  double total = 0;
  EXPECT_FALSE(sampler_take_sample(s, 5000.0, 1, stats, &total));
  EXPECT_FALSE(sampler_take_sample(s, 1000.0, 1, stats, &total));  // clock jumped back an hour
  stats[0].hash_count.store(300);
  EXPECT_FALSE(sampler_take_sample(s, 1029.0, 1, stats, &total));
  ASSERT_TRUE(sampler_take_sample(s, 1030.0, 1, stats, &total));
  EXPECT_DOUBLE_EQ(total, 10.0);
}

TEST(Sampler, PepepowReportsEveryFourthSampleOthersEverySample) {
  std::vector<bool> pepepow, hoohash, xelis;
  for (int k = 0; k < 4; k++) {
    pepepow.push_back(sampler_should_report(k, false, false));
    hoohash.push_back(sampler_should_report(k, true, false));
    xelis.push_back(sampler_should_report(k, false, true));
  }
  EXPECT_EQ(pepepow, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(hoohash, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(xelis, (std::vector<bool>{true, true, true, true}));
}

TEST(Sampler, RollingLineForms) {
  struct row {
    double total, temp, mhz, power;
    const char* expected;
  };
  const row rows[] = {
      {999.9, 55.25, 3400, 65,
       "\033[01;36mRolling hashrate: 999.90 H/s | CPU: 3400.0 MHz | Temp: 55.2°C | Power: 65.00 W"},
      {1000, 55.25, 3400, 50,
       "\033[01;36mRolling hashrate:  1.00 KH/s | CPU: 3400.0 MHz | Temp: 55.2°C | Power: 50.00 W "
       "| Eff: 20.00 H/W"},
      {2.5e6, -1, -1, -1,
       "\033[01;36mRolling hashrate:  2.50 MH/s | CPU: ??? | Temp: ??? | Power: ??? | Eff: ???"},
      {3e9, 0, 0, 0,
       "\033[01;36mRolling hashrate:  3.00 GH/s | CPU: ??? | Temp: ??? | Power: ??? | Eff: ???"},
      {4e12, 1, 1, 2,
       "\033[01;36mRolling hashrate:  4.00 TH/s | CPU: 1.0 MHz | Temp: 1.0°C | Power: 2.00 W | "
       "Eff: 2000000000000.00 H/W"},
      {0, -1, 800, -1,
       "\033[01;36mRolling hashrate: 0.00 H/s | CPU: 800.0 MHz | Temp: ??? | Power: ???"},
  };
  for (const row& r : rows) EXPECT_EQ(rolling(r.total, r.temp, r.mhz, r.power), r.expected);
}

}  // namespace
