// The whole periodic controller on the live globals with a test clock: when it prints, what the
// line shows, the pause line in a fee window, and the rewards query after the line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bridge_server.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "cpu/sampler.h"
#include "cpu/thread_scaling.h"
#include "monitor/sensors.h"
#include "monitor_test_util.h"
#include "net/rewards.h"

namespace {

// The controller reads time through set_sampler_clock(fake_clock), so each test moves time only by
// changing this value.
double fake_now = 0;
double fake_clock() { return fake_now; }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search restarts one character past the last hit, so overlapping matches are counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Swaps the thread globals for four zeroed stat slots and fixed sensor readings, and puts the
// saved globals back afterwards.
class SamplerControllerLive : public ::testing::Test {
 protected:
  static constexpr int threads = 4;

  void SetUp() override {
    saved_settings_ = settings;
    saved_count_ = thread_count;
    saved_stats_ = thread_stats;
    stats_.reset(new thread_stat[threads]());
    thread_stats = stats_.get();
    thread_count = threads;
    settings = miner_settings{};
    runtime_modes_reset();
    cpu_sampler.last_sample_time = 0;
    cpu_sampler.report_counter = 0;
    cpu_sampler.prev_hash_count.clear();
    // The fake clock starts well above zero, so the first controller call has a real timestamp to
    // start its interval from.
    fake_now = 1'000'000;
    set_sampler_clock(fake_clock);
    mutex_lock guard(sensors_lock);
    // These three values reappear in the printed line as the clock, temperature and power figures.
    cpu_sensors = {55.5, 3400.0, 50.0};
  }
  void TearDown() override {
    set_sampler_clock(nullptr);
    settings = saved_settings_;
    runtime_modes_reset();
    thread_count = saved_count_;
    thread_stats = saved_stats_;
    // The fee-window flag is shared state, so a test that sets it must not leave it set for the
    // next test.
    fee_window_active.store(0);
    mutex_lock guard(sensors_lock);
    cpu_sensors = {};
  }

  // Every thread hashes `rate` H/s for 30 s, then the controller runs.
  std::string run_after_30s(double rate) {
    // With rate 500 each thread gains 15000 hashes, so the four threads together make 2000 H/s
    // over the 30 s.
    for (int i = 0; i < threads; i++)
      stats_[i].hash_count.fetch_add(static_cast<uint64_t>(rate * 30));
    fake_now += 30;
    testing::internal::CaptureStdout();
    scaling_controller(threads);
    return testing::internal::GetCapturedStdout();
  }

  std::unique_ptr<thread_stat[]> stats_;
  miner_settings saved_settings_;
  int saved_count_ = 0;
  thread_stat* saved_stats_ = nullptr;
};

TEST_F(SamplerControllerLive, HoohashPrintsEverySampleWithSensorsAndRewards) {
  monitor_test::bridge_server bridge;
  bridge.serve(200, R"([{"minedBlueHash":"b1","rewardAtoms":250000000}])");
  reset_rewards_state();
  settings.opt_vek = true;
  settings.rpc_url = bridge.base();
  settings.wallet = "hoosat:qz9";
  settings.worker = "rig";
  testing::internal::CaptureStdout();
  // With nothing captured before, the expected empty string shows that the first call only records
  // the start time.
  scaling_controller(threads);  // starts the clock only
  fake_now += 29;
  scaling_controller(threads);  // 29 s: nothing yet
  std::string quiet = testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "");
  // Rewinding the 29 s makes the next run_after_30s land exactly 30 s after the start: 1,000,000 +
  // 30.
  fake_now -= 29;
  std::string out = run_after_30s(500);
  EXPECT_NE(
      out.find("Rolling hashrate:  2.00 KH/s | CPU: 3400.0 MHz | Temp: 55.5°C | Power: 50.00 W | "
               "Eff: 40.00 H/W"),
      std::string::npos)
      << out;
  // The expected text shows 250000000 reward atoms printed as 2.50000000.
  EXPECT_NE(out.find("BLUE (lifetime): 1 blocks | total: 2.50000000"), std::string::npos) << out;
  EXPECT_NE(out.find("RED (inferred): 0"), std::string::npos) << out;
  EXPECT_LT(out.find("Rolling hashrate"), out.find("[REWARDS]"));
  // The colon in the wallet is percent-encoded as %3A in the query string.
  EXPECT_EQ(bridge.requests().back(),
            "GET /miner/rewards?address=hoosat%3Aqz9&worker=rig&limit=400 HTTP/1.1");
  EXPECT_DOUBLE_EQ(thread_stats[0].hashrate, 500.0);
  out = run_after_30s(100);
  // 100 H/s on each of four threads gives 400 H/s, counted over the last 30 s only.
  EXPECT_NE(out.find("Rolling hashrate: 400.00 H/s"), std::string::npos) << out;
  reset_rewards_state();
}

TEST_F(SamplerControllerLive, PepepowPrintsEveryFourthSample) {
  settings.pepepow_mode = true;
  testing::internal::CaptureStdout();
  scaling_controller(threads);
  testing::internal::GetCapturedStdout();
  std::string all;
  // Eight samples at 30 s each give two report lines, one for every fourth sample.
  for (int i = 0; i < 8; i++) all += run_after_30s(1000);
  EXPECT_EQ(count_of(all, "Rolling hashrate"), 2u) << all;
}

TEST_F(SamplerControllerLive, GpuModeLeavesTheReportToTheGpuLine) {
  settings.gpu_mode = true;
  settings.opt_vek = true;
  testing::internal::CaptureStdout();
  scaling_controller(threads);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(run_after_30s(1000), "");
  EXPECT_EQ(thread_stats[0].hashrate, 0.0);
}

TEST_F(SamplerControllerLive, XelisFeeWindowPausesScalingButStillReports) {
  monitor_test::fixture_copy dir("");
  modes.xel_mode = true;
  scaling_state& s = thread_scaling;
  // Sets up four threads with two active; the cache file goes into a temporary folder.
  ASSERT_TRUE(scaling_setup(s, threads, 2, 2));
  s.cache_path = dir.root() + "/xel_scale.cfg";
  testing::internal::CaptureStdout();
  scaling_controller(threads);
  testing::internal::GetCapturedStdout();
  std::string first = run_after_30s(10);
  EXPECT_NE(first.find("Dynamic Scaling: Initialized with 2 active threads"), std::string::npos)
      << first;
  fee_window_active.store(1);
  std::string paused = run_after_30s(10);
  EXPECT_NE(paused.find("Dynamic Scaling: paused during DevFee window"), std::string::npos)
      << paused;
  EXPECT_LT(paused.find("paused during DevFee window"), paused.find("Rolling hashrate"));
  // The first sample enters the ring twice, so 2 means the paused sample added nothing.
  EXPECT_EQ(s.ma_samples, 2);  // the paused sample did not enter the ring
  // thread_scaling is global, so its state is reset here for later tests.
  s.scaling_enabled = false;
  s.active_flags.reset();
  s.init_time = 0;
  s.ma_samples = 0;
  s.ma_index = 0;
  s.cache_path.clear();
}

}  // namespace
