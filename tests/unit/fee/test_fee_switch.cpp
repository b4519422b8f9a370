// The window switch on the live state: work swap, idling without a fee job, the time limit and
// the PEPEPOW wait for a fee job.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "core/runtime.h"
#include "core/settings.h"
#include "fee/fee_connect.h"
#include "fee/fee_threads.h"
#include "fee/fee_window.h"
#include "net/stratum_ctx.h"
#include "net/work.h"
#include "test_log_capture.h"

namespace {

void set_fee_ctx_jobs(const char* vek_job, const char* generic_job) {
  mutex_lock guard(devfee_ctx.work_lock);
  snprintf(devfee_ctx.vek_job_id, sizeof devfee_ctx.vek_job_id, "%s", vek_job);
  devfee_ctx.job.job_id = generic_job;
}

bool all_restart_flags_set() {
  for (int i = 0; i < thread_count; i++)
    if (!restart_flag(i).load()) return false;
  return true;
}

void clear_restart_flags() {
  for (int i = 0; i < thread_count; i++) restart_flag(i).store(0);
}

class FeeSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = settings;
    thread_count = 3;
    ASSERT_TRUE(allocate_thread_table());
    settings = miner_settings{};
    runtime_modes_reset();
    settings.opt_vek = true;
    settings.fee_switch_mode = true;
    fee_state_reset();
    fee_shared.devfee_enabled = true;
    fee_window_active = 0;
    set_fee_ctx_jobs("", "");
    mutex_lock guard(current_work_lock);
    work_clear(current_work);
    current_work.vek_job_id = "user-1";
    current_work.vek_header_len = 40;
    fee_shared.saved_user_work = current_work;
    fee_shared.devfee_work.vek_job_id = "fee-1";
    fee_shared.devfee_work.vek_header_len = 40;
    current_work_time = 12345;
  }
  void TearDown() override {
    settings = saved_settings_;
    runtime_modes_reset();
    fee_state_reset();
    fee_window_active = 0;
    set_fee_ctx_jobs("", "");
  }
  work current() {
    mutex_lock guard(current_work_lock);
    return current_work;
  }
  miner_settings saved_settings_;
};

TEST_F(FeeSwitch, WindowStartsWithTheFeeJobAndEndsWithTheLatestUserJob) {
  set_fee_ctx_jobs("fee-1", "");
  fee_shared.user_shares = 49;
  devfee_switch_check();
  EXPECT_EQ(fee_window_active.load(), 0);

  fee_shared.user_shares = 50;
  devfee_switch_check();
  EXPECT_EQ(fee_window_active.load(), 1);
  EXPECT_GT(fee_shared.devfee_window_start.load(), 0);
  EXPECT_EQ(current().vek_job_id, "fee-1");
  EXPECT_EQ(current().is_devfee, 1);
  EXPECT_TRUE(all_restart_flags_set());

  // A user job that arrives during the window is the one restored, not the interrupted one.
  {
    mutex_lock guard(current_work_lock);
    fee_shared.saved_user_work.vek_job_id = "user-2";
  }
  clear_restart_flags();
  fee_shared.devfee_shares = 1;
  devfee_switch_check();
  EXPECT_EQ(fee_window_active.load(), 0);
  EXPECT_EQ(current().vek_job_id, "user-2");
  EXPECT_EQ(current().is_devfee, 0);
  EXPECT_TRUE(all_restart_flags_set());
}

TEST_F(FeeSwitch, WithoutAFeeJobMinersIdle) {
  fee_shared.user_shares = 50;
  devfee_switch_check();
  EXPECT_EQ(fee_window_active.load(), 1);
  work w = current();
  EXPECT_TRUE(w.vek_job_id.empty());
  EXPECT_EQ(w.vek_header_len, 0u);
  EXPECT_EQ(w.is_devfee, 1);
  mutex_lock guard(current_work_lock);
  EXPECT_EQ(current_work_time, 0);
}

TEST_F(FeeSwitch, NothingHappensWhenTheBuildHasNoFee) {
  fee_shared.devfee_enabled = false;
  set_fee_ctx_jobs("fee-1", "");
  fee_shared.user_shares = 500;
  devfee_switch_check();
  EXPECT_EQ(fee_window_active.load(), 0);
  EXPECT_EQ(current().vek_job_id, "user-1");
}

TEST_F(FeeSwitch, TestnetNeverOpensAWindow) {
  settings.testnet_mode = true;
  set_fee_ctx_jobs("fee-1", "");
  fee_shared.user_shares = 5000;
  devfee_switch_check();
  EXPECT_EQ(fee_window_active.load(), 0);
}

TEST_F(FeeSwitch, CreditingFollowsTheConnection) {
  fee_window_active = 1;
  devfee_credit_accepted_share(false);
  fee_window_active = 0;
  devfee_credit_accepted_share(true);
  devfee_credit_accepted_share(true);
  EXPECT_EQ(fee_shared.user_shares.load(), 1u);
  EXPECT_EQ(fee_shared.devfee_shares.load(), 2u);
}

TEST_F(FeeSwitch, TimeLimitCreditsUntilTheWindowEnds) {
  set_fee_ctx_jobs("fee-1", "");
  fee_shared.user_shares = 200;
  devfee_switch_check();
  ASSERT_EQ(fee_window_active.load(), 1);
  devfee_time_limit_check();  // window just opened: nothing
  EXPECT_EQ(fee_shared.devfee_time_credits.load(), 0u);

  fee_shared.devfee_window_start = static_cast<int64_t>(time(nullptr)) - 1800;
  int passes = 0;
  while (fee_window_active.load() && passes < 10) {
    devfee_time_limit_check();
    passes++;
  }
  // 4/204 is the first ratio at or above 1.5 % (3/203 is still below).
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(fee_shared.devfee_time_credits.load(), 4u);
  EXPECT_EQ(fee_shared.devfee_shares.load(), 4u);
  EXPECT_EQ(fee_window_active.load(), 0);
}

TEST_F(FeeSwitch, StrongFp64RaisesTheTargetOnce) {
  fee_shared.datacentre_gpu = 0;
  EXPECT_FALSE(devfee_note_gpu_fp64(32, false));  // consumer card: nothing
  EXPECT_EQ(fee_shared.datacentre_gpu.load(), 0);
  EXPECT_EQ(fee_shared.devfee_increase.load(), 0);
  {
    stream_capture out(stdout);
    EXPECT_TRUE(devfee_note_gpu_fp64(2, false));
    // The increase is announced only by a build that charges a fee for the coin.
    EXPECT_EQ(out.text().find("DevFee increase to 5.0%") != std::string::npos, fee_configured_for_coin())
        << out.text();
  }
  EXPECT_FALSE(devfee_note_gpu_fp64(31, true));  // already raised
  EXPECT_EQ(fee_shared.datacentre_gpu.load(), 1);
  EXPECT_EQ(fee_shared.devfee_increase.load(), 1);
  // With the increase a window opens at 3/63 (4.76 %) where 1.5 % would not.
  set_fee_ctx_jobs("fee-1", "");
  fee_shared.user_shares = 60;
  fee_shared.devfee_shares = 3;
  devfee_switch_check();
  EXPECT_EQ(fee_window_active.load(), 1);
  fee_shared.devfee_increase = 0;
  fee_shared.datacentre_gpu = 0;
}

using FeeSwitchThreaded = FeeSwitch;

TEST_F(FeeSwitchThreaded, PepepowWindowWaitsForTheFeeJob) {
  settings.opt_vek = false;
  settings.pepepow_mode = true;
  fee_shared.devfee_job_poll_ms = 5;
  fee_shared.devfee_job_polls_before_reconnect = 4;
  {
    mutex_lock guard(current_work_lock);
    fee_shared.devfee_work.job_id = "p-1";
    fee_shared.devfee_work.data[19] = 0;
  }
  fee_shared.user_shares = 50;
  auto done = std::async(std::launch::async, [] { devfee_switch_check(); });
  // No fee job: the caller waits, miners idle, and a reconnect is asked for.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!fee_shared.fee_reconnect.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(fee_shared.fee_reconnect.load(), 1);
  EXPECT_EQ(fee_window_active.load(), 0);
  EXPECT_TRUE(current().job_id.empty());
  EXPECT_EQ(current().is_devfee, 1);

  set_fee_ctx_jobs("", "p-1");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fee_window_active.load(), 1);
  EXPECT_EQ(current().job_id, "p-1");
  EXPECT_EQ(current().is_devfee, 1);
  fee_shared.devfee_job_poll_ms = 500;
  fee_shared.devfee_job_polls_before_reconnect = 120;
}

// A share verdict on the fee connection must not make that thread wait for its own fee job.
TEST_F(FeeSwitchThreaded, PepepowStartOnTheFeeThreadDoesNotWait) {
  settings.opt_vek = false;
  settings.pepepow_mode = true;
  fee_shared.user_shares = 50;
  auto done = std::async(std::launch::async, [] {
    fee_mark_connection_thread();
    devfee_switch_check();
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fee_window_active.load(), 1);
  EXPECT_TRUE(current().job_id.empty());  // idle until the fee thread installs a job
  EXPECT_EQ(current().is_devfee, 1);
  EXPECT_EQ(fee_shared.fee_reconnect.load(), 0);
}

}  // namespace
