// Failover: the flip rule as a table, flips on the live state, job starvation and the primary probe.
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "net/failover.h"
#include "net/work.h"
#include "net_test_support.h"

namespace {

// Tests failover two ways. failover_flip_step is exercised as a pure rule on a local
// failover_state with explicit times and cooldowns. stratum_flip, check_job_starvation and
// primary_probe are exercised on the shared globals: pool URL, backup_active, backup_index, flip
// and probe times, reconnect_requested and current_work. FailoverLive resets those globals in
// SetUp and again in TearDown, where it also clears current_work under current_work_lock, so no
// test inherits another's state. The three URLs here serve as the backup list for the rule tests.
const std::vector<std::string> three = {"stratum+tcp://b1:1", "stratum+tcp://b2:2", "stratum+tcp://b3:3"};

// Four flips 20 s apart with a cooldown of 20, so an elapsed time equal to the cooldown is enough.
// They visit b1, b2 and b3, then wrap to b1, and the primary is never chosen.
TEST(FailoverRule, BackupsInTurnWrappingAndNeverBackToPrimary) {
  failover_state s;
  s.pool_url = "stratum+tcp://primary:1";
  std::vector<std::string> seen;
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(failover_flip_step(s, three, 1000 + 20 * i, 20, nullptr), flip_outcome::flipped);
    seen.push_back(s.pool_url);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{three[0], three[1], three[2], three[0]}));
  EXPECT_TRUE(s.backup_active);
  EXPECT_EQ(s.last_probe_time, 1000);  // set by the first flip only
}

// last_flip_time is 1000 and the cooldown 20, so 10 s are left at 1010 and 1 s at 1019. At 1020 an
// empty backup list gives no_backups, which still records 1020 as the flip time.
TEST(FailoverRule, CooldownNoBackupsAndUnchangedTarget) {
  failover_state s;
  s.pool_url = "p";
  s.last_flip_time = 1000;
  int left = 0;
  EXPECT_EQ(failover_flip_step(s, three, 1010, 20, &left), flip_outcome::cooldown);
  EXPECT_EQ(left, 10);
  EXPECT_EQ(failover_flip_step(s, three, 1019, 20, &left), flip_outcome::cooldown);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(failover_flip_step(s, {}, 1020, 20, &left), flip_outcome::no_backups);
  EXPECT_EQ(s.last_flip_time, 1020);
  const std::vector<std::string> one = {"b"};
  // With a single backup, the first flip moves to it. The next flip finds the target equal to the
  // current URL and returns unchanged.
  EXPECT_EQ(failover_flip_step(s, one, 1040, 20, nullptr), flip_outcome::flipped);
  EXPECT_EQ(failover_flip_step(s, one, 1060, 20, nullptr), flip_outcome::unchanged);
  EXPECT_EQ(s.pool_url, "b");
}

class FailoverLive : public testing::Test {
 protected:
  void SetUp() override {
    settings.primary_url = "stratum+tcp://127.0.0.1:9";
    pool_url_set(settings.primary_url);
    backup_active = false;
    backup_index = 0;
    last_flip_time = 0;
    last_probe_time = 0;
    reconnect_requested = false;
  }
  void TearDown() override {
    // SetUp is reused here to reset the globals. Then the shared work is cleared while holding its
    // lock.
    SetUp();
    mutex_lock guard(current_work_lock);
    work_clear(current_work);
    current_work_time = 0;
  }
  net_test::settings_guard restore;
};

// The log line names the target, the reason and the position "backup 1/1". The flip must also
// empty current_work, zero its time and request a reconnect.
TEST_F(FailoverLive, FlipEmptiesCurrentWorkAndAsksForReconnect) {
  settings.backup_urls = {"stratum+tcp://127.0.0.1:7"};
  {
    mutex_lock guard(current_work_lock);
    current_work.vek_job_id = "12";
    current_work_time = time(nullptr);
  }
  net_test::log_capture log;
  stratum_flip("not connected");
  EXPECT_NE(log.text().find("Flipped stratum URL to stratum+tcp://127.0.0.1:7 (not connected) [backup 1/1]"),
            std::string::npos);
  EXPECT_TRUE(reconnect_requested.load());
  EXPECT_TRUE(backup_active.load());
  mutex_lock guard(current_work_lock);
  EXPECT_TRUE(current_work.vek_job_id.empty());
  EXPECT_EQ(current_work_time, 0);
}

// starvation_seconds is 30 and stale is 31 s old. With no backups the check is silent. A job 29 s
// old triggers nothing, and 31 s with a backup flips and resets current_work_time to about now.
TEST_F(FailoverLive, StarvationFlipsOnlyWithBackupsAndRestartsTheClock) {
  settings.starvation_seconds = 30;
  const time_t stale = time(nullptr) - 31;
  {
    mutex_lock guard(current_work_lock);
    current_work_time = stale;
  }
  {
    net_test::log_capture log;
    check_job_starvation();  // no backups: silent
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(reconnect_requested.load());
  }
  settings.backup_urls = {"stratum+tcp://127.0.0.1:7"};
  {
    mutex_lock guard(current_work_lock);
    current_work_time = time(nullptr) - 29;
  }
  check_job_starvation();
  EXPECT_FALSE(reconnect_requested.load());
  {
    mutex_lock guard(current_work_lock);
    current_work_time = stale;
  }
  net_test::log_capture log;
  check_job_starvation();
  EXPECT_NE(log.text().find("Job starvation for 30 seconds; flipping stratum URL"), std::string::npos);
  EXPECT_TRUE(reconnect_requested.load());
  mutex_lock guard(current_work_lock);
  EXPECT_GE(current_work_time, time(nullptr) - 1);
}

// First, last_probe_time is 5 s short of a full interval, so the probe does nothing. Then it is 1
// s past, so the probe reaches the listening peer, switches back to the primary and stamps
// last_flip_time.
TEST_F(FailoverLive, ProbeTakesAReachablePrimaryBack) {
  net_test::loopback_peer primary;
  settings.primary_url = primary.url();
  settings.backup_urls = {"stratum+tcp://127.0.0.1:7"};
  pool_url_set(settings.backup_urls[0]);
  backup_active = true;
  last_probe_time = time(nullptr) - probe_interval_seconds() + 5;
  primary_probe();  // too early: nothing happens
  EXPECT_TRUE(backup_active.load());
  last_probe_time = time(nullptr) - probe_interval_seconds() - 1;
  net_test::log_capture log;
  primary_probe();
  EXPECT_NE(log.text().find("Primary stratum is reachable again. Switching back."), std::string::npos);
  EXPECT_FALSE(backup_active.load());
  EXPECT_TRUE(reconnect_requested.load());
  EXPECT_EQ(pool_url_get(), primary.url());
  EXPECT_GE(last_flip_time.load(), time(nullptr) - 1);
}

// The primary points at a port expected to have no listener, so the probe fails.
TEST_F(FailoverLive, ProbeOfADeadPrimaryStaysOnTheBackup) {
  const int closed_port = vek_test::free_loopback_port();
  settings.primary_url = "stratum+tcp://127.0.0.1:" + std::to_string(closed_port);
  settings.backup_urls = {"stratum+tcp://127.0.0.1:7"};
  pool_url_set(settings.backup_urls[0]);
  backup_active = true;
  last_probe_time = time(nullptr) - probe_interval_seconds() - 1;
  primary_probe();
  EXPECT_TRUE(backup_active.load());
  EXPECT_FALSE(reconnect_requested.load());
  EXPECT_EQ(pool_url_get(), settings.backup_urls[0]);
  EXPECT_GE(last_probe_time.load(), time(nullptr) - 1);  // the next probe waits a full interval
}

}  // namespace
