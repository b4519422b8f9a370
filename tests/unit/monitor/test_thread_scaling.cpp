// Thread scaling as a function of (state, total rate, time): phases, trials, regressions, the
// cache file, and the thread gates.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cpu/thread_scaling.h"
#include "monitor_test_util.h"

using monitor_test::fixture_copy;
using monitor_test::write_text;

namespace {

struct scaling_fixture {
  fixture_copy dir{""};
  scaling_state s;
  scaling_fixture(int total, int active) {
    s.cache_path = dir.root() + "/xel_scale.cfg";
    scaling_setup(s, total, active, active);
  }
  void step(double total, double now, bool fee = false) {
    scaling_inputs in;
    in.total = total;
    in.now = now;
    in.fee_window = fee;
    scaling_step(s, in);
  }
  std::string cache_text() const {
    FILE* f = fopen(s.cache_path.c_str(), "r");
    if (f == nullptr) return "";
    char buffer[256] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    return std::string(buffer, n);
  }
};

constexpr double t0 = 1'700'000'000.0;

TEST(ThreadScaling, StabilisesThenTrialsOneThreadAtATime) {
  scaling_fixture f(6, 4);
  f.step(1000, t0);  // first sample enters the ring twice
  EXPECT_EQ(f.s.ma_samples, 2);
  EXPECT_EQ(f.s.best_threads, 4);
  f.step(1000, t0 + 30);
  f.step(1000, t0 + 60);
  f.step(1000, t0 + 90);  // 3 samples but only 90 s: still waiting
  EXPECT_FALSE(f.s.trial_active);
  EXPECT_EQ(f.s.active_count.load(), 4);
  f.step(1000, t0 + 120);  // 120 s and a full ring: first trial
  EXPECT_TRUE(f.s.trial_active);
  EXPECT_EQ(f.s.active_count.load(), 5);
  EXPECT_TRUE(is_thread_active(f.s, 4));
  EXPECT_DOUBLE_EQ(f.s.pre_change_ma, 1000);
  f.step(1100, t0 + 150);
  f.step(1100, t0 + 180);
  EXPECT_TRUE(f.s.trial_active);  // judged on the third sample after the change
  f.step(1100, t0 + 210);
  EXPECT_FALSE(f.s.trial_active);
  EXPECT_EQ(f.s.regressions, 0);
  EXPECT_EQ(f.s.best_threads, 5);
  EXPECT_DOUBLE_EQ(f.s.best_ma, 1100);
  f.step(1100, t0 + 240);  // next trial: the last idle thread
  EXPECT_EQ(f.s.active_count.load(), 6);
  for (int i = 0; i < 3; i++) f.step(1200, t0 + 270 + 30 * i);
  EXPECT_FALSE(f.s.scaling_done);
  f.step(1200, t0 + 360);  // every thread active: done, cache written
  EXPECT_TRUE(f.s.scaling_done);
  EXPECT_EQ(f.cache_text(), "threads=6\nma=1200.000000\n");
}

TEST(ThreadScaling, FourRegressionsRestoreTheBestAndWriteTheCacheOnce) {
  scaling_fixture f(10, 2);
  double now = t0;
  auto sample = [&](double total) {
    f.step(total, now);
    now += 30;
  };
  for (int i = 0; i < 5; i++) sample(1000);  // stabilise; the 5th sample (120 s) starts trial 1
  ASSERT_TRUE(f.s.trial_active);
  double rate = 1000;
  for (int trial = 1; trial <= 4; trial++) {
    rate *= 0.99;  // -1 % each time, far outside the noise band
    for (int i = 0; i < 3; i++) sample(rate);
    EXPECT_EQ(f.s.regressions, trial);
    if (trial < 4) {
      EXPECT_FALSE(f.s.scaling_done);
      sample(rate);  // starts the next trial
      ASSERT_TRUE(f.s.trial_active);
    }
  }
  EXPECT_TRUE(f.s.scaling_done);
  EXPECT_EQ(f.s.active_count.load(), 2);  // back to the best configuration
  EXPECT_EQ(f.cache_text(), "threads=2\nma=1000.000000\n");
  unlink(f.s.cache_path.c_str());
  for (int i = 0; i < 6; i++) sample(5000);  // done: no more trials and no second write
  EXPECT_EQ(f.s.active_count.load(), 2);
  EXPECT_EQ(f.cache_text(), "");
}

TEST(ThreadScaling, NoiseBandChangesNeitherResetNorCountRegressions) {
  struct row {
    double factor;
    int regressions_after;
  };
  // Starting from one regression already counted.
  const row rows[] = {{1.0003, 1}, {0.9997, 1}, {1.0006, 0}, {0.9994, 2}};
  for (const row& r : rows) {
    scaling_fixture f(8, 2);
    double now = t0;
    for (int i = 0; i < 5; i++, now += 30) f.step(1000, now);
    f.s.regressions = 1;
    for (int i = 0; i < 3; i++, now += 30) f.step(1000 * r.factor, now);
    EXPECT_EQ(f.s.regressions, r.regressions_after) << r.factor;
    EXPECT_FALSE(f.s.trial_active);
  }
}

TEST(ThreadScaling, FeeWindowPausesWithoutFeedingTheRing) {
  scaling_fixture f(6, 4);
  f.step(1000, t0);
  for (int i = 1; i <= 4; i++) f.step(1000, t0 + 30 * i);
  ASSERT_TRUE(f.s.trial_active);
  double ring[3] = {f.s.ma_ring[0], f.s.ma_ring[1], f.s.ma_ring[2]};
  for (int i = 0; i < 5; i++) f.step(1, t0 + 150 + 30 * i, true);
  EXPECT_TRUE(f.s.trial_active);
  EXPECT_EQ(f.s.trial_samples, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(f.s.ma_ring[i], ring[i]);
}

TEST(ThreadScaling, CacheFileDecidesTheStartingTarget) {
  struct row {
    const char* text;  // nullptr: no file
    int active_after_first;
    double best_ma;
  };
  const row rows[] = {
      {nullptr, 4, 1000},
      {"threads=5\nma=1234.5\n", 5, 1234.5},
      {"threads=6\n", 6, 1000},             // no average: the first sample stands
      {"threads=0\nma=900\n", 4, 1000},     // invalid count: ignored
      {"ma=900\n", 4, 1000},                // only the average: count 0, ignored
      {"threads=7\n", 4, 1000},             // more than the threads there are
      {"# comment\nthreads=3\n", 4, 1000},  // below cpu_count: nothing to deactivate
  };
  for (const row& r : rows) {
    scaling_fixture f(6, 4);
    if (r.text) write_text(f.s.cache_path, r.text);
    f.step(1000, t0);
    EXPECT_EQ(f.s.active_count.load(), r.active_after_first) << (r.text ? r.text : "none");
    EXPECT_DOUBLE_EQ(f.s.best_ma, r.best_ma) << (r.text ? r.text : "none");
  }
}

TEST(ThreadScaling, ApplyTargetNeverSwitchesOffTheStartingThreads) {
  scaling_fixture f(8, 3);
  apply_thread_target(f.s, 7);
  EXPECT_EQ(f.s.active_count.load(), 7);
  for (int id = 0; id < 7; id++) EXPECT_TRUE(is_thread_active(f.s, id)) << id;
  apply_thread_target(f.s, 1);  // can only go down to the 3 starting threads
  EXPECT_EQ(f.s.active_count.load(), 3);
  for (int id = 0; id < 8; id++) EXPECT_EQ(is_thread_active(f.s, id), id < 3) << id;
  apply_thread_target(f.s, 100);  // up to every thread, no further
  EXPECT_EQ(f.s.active_count.load(), 8);
}

TEST(ThreadScaling, GatesRejectIdsOutOfRangeAndOpenEverythingWhenOff) {
  scaling_fixture f(4, 2);
  EXPECT_FALSE(is_thread_active(f.s, -1));
  EXPECT_FALSE(is_thread_active(f.s, 4));
  activate_thread(f.s, 4);
  deactivate_thread(f.s, -3);
  EXPECT_EQ(f.s.active_count.load(), 2);
  activate_thread(f.s, 2);
  activate_thread(f.s, 2);  // already set: counted once
  EXPECT_EQ(f.s.active_count.load(), 3);
  deactivate_thread(f.s, 0);
  EXPECT_EQ(f.s.active_count.load(), 2);
  scaling_state off;
  EXPECT_TRUE(is_thread_active(off, 12345));
}

TEST(ThreadScaling, UnwritableCacheIsReportedAndNotMarkedSaved) {
  scaling_state s;
  s.cache_path = "/nonexistent-folder-for-vek-tests/xel_scale.cfg";
  scaling_setup(s, 2, 1, 1);
  testing::internal::CaptureStdout();
  save_scaling_cache(s, 2, 10.0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      out.find("Dynamic Scaling: failed to write /nonexistent-folder-for-vek-tests/xel_scale.cfg"),
      std::string::npos);
  EXPECT_FALSE(s.cache_saved);
}

}  // namespace
