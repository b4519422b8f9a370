// Window arithmetic of the time-based fee scheduler, as tables of (time, draws, flags).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fee/fee_scheduler.h"

namespace {

constexpr int64_t hour_start = 1797177600;  // a whole UTC hour

TEST(FeeSchedulerWindow, LengthFromTheDraw) {
  struct row {
    uint32_t draw;
    bool datacentre;
    int64_t length;
  };
  const std::vector<row> table = {{0, false, 41},
                                  {4, false, 45},
                                  {8, false, 49},
                                  {9, false, 41},
                                  {0xFFFFFFFFu, false, 41 + 0xFFFFFFFFu % 9},
                                  {0, true, 67},
                                  {7, true, 74},
                                  {14, true, 81},
                                  {15, true, 67}};
  for (const row& r : table) EXPECT_EQ(fee_window_length(r.draw, r.datacentre), r.length) << r.draw;
}

TEST(FeeSchedulerWindow, ScheduleTable) {
  struct row {
    const char* what;
    int64_t t;
    fee_window_draws draws;
    fee_window_flags flags;
    int64_t start, end;
  };
  fee_window_flags plain, test, datacentre, test_short;
  test.test_mode = true;
  datacentre.datacentre = true;
  test_short.test_mode = true;
  test_short.test_lead_s = 5;
  test_short.test_length_s = 8;
  const std::vector<row> table = {
      {"this hour, offset 0", hour_start, {4, 0, 999}, plain, hour_start + 60, hour_start + 105},
      {"this hour, largest offset",
       hour_start + 10,
       {4, 3434, 0},
       plain,
       hour_start + 3494,
       hour_start + 3539},
      {"offset wraps at 3480 - L",
       hour_start,
       {4, 3435, 0},
       plain,
       hour_start + 60,
       hour_start + 105},
      {"moment passed: next hour",
       hour_start + 3599,
       {0, 1140, 100},
       plain,
       hour_start + 3600 + 160,
       hour_start + 3600 + 201},
      {"start equal to t is passed",
       hour_start + 1260,
       {0, 1200, 0},
       plain,
       hour_start + 3660,
       hour_start + 3701},
      {"data-centre length",
       hour_start,
       {14, 10, 0},
       datacentre,
       hour_start + 70,
       hour_start + 151},
      {"test mode: 90 s after t",
       hour_start + 1234,
       {8, 77, 77},
       test,
       hour_start + 1324,
       hour_start + 1373},
      {"test mode, shortened",
       hour_start + 1234,
       {8, 77, 77},
       test_short,
       hour_start + 1239,
       hour_start + 1247},
  };
  for (const row& r : table) {
    const fee_time_window w = fee_window_schedule(r.t, hour_start, r.draws, r.flags);
    EXPECT_EQ(w.start, r.start) << r.what;
    EXPECT_EQ(w.end, r.end) << r.what;
  }
}

// Whatever the draws, a window opens after t, not in the first minute of its hour, ends before
// minute 59 and lasts 41 to 49 s (67 to 81 s with a data-centre GPU).
TEST(FeeSchedulerWindow, BoundsHoldForManyDraws) {
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  for (int i = 0; i < 20000; i++) {
    fee_window_flags flags;
    flags.datacentre = (i & 1) != 0;
    const int64_t t = hour_start + static_cast<int64_t>(next() % 3600);
    const fee_window_draws draws{next(), next(), next()};
    const fee_time_window w = fee_window_schedule(t, hour_start, draws, flags);
    const int64_t length = w.end - w.start;
    ASSERT_GE(length, flags.datacentre ? 67 : 41);
    ASSERT_LE(length, flags.datacentre ? 81 : 49);
    ASSERT_GT(w.start, t);
    const int64_t into_hour = (w.start - hour_start) % 3600;
    ASSERT_GE(into_hour, 60);
    ASSERT_LT(into_hour + length, 3540);
    ASSERT_LT(w.start, hour_start + 7200);
  }
}

TEST(FeeSchedulerWindow, DecideTable) {
  const fee_time_window w{1000, 1045};
  struct row {
    int64_t t;
    bool in_window;
    fee_window_step step;
  };
  const std::vector<row> table = {
      {999, false, fee_window_step::none},        {1000, false, fee_window_step::enter},
      {1044, false, fee_window_step::enter},      {1045, false, fee_window_step::reschedule},
      {5000, false, fee_window_step::reschedule}, {1010, true, fee_window_step::none},
      {1044, true, fee_window_step::none},        {1045, true, fee_window_step::leave},
  };
  for (const row& r : table)
    EXPECT_EQ(fee_window_decide(r.t, r.in_window, w), r.step) << r.t << " " << r.in_window;
}

TEST(FeeSchedulerWindow, LocalHourStart) {
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(fee_local_hour_start(hour_start + 3599), hour_start);
  EXPECT_EQ(fee_local_hour_start(hour_start), hour_start);
  setenv("TZ", "Asia/Kolkata", 1);  // UTC+5:30: local hours begin at half past UTC hours
  tzset();
  EXPECT_EQ(fee_local_hour_start(hour_start + 60), hour_start - 1800);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
