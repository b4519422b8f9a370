// The work I/O thread: submissions in queue order, retries, the retry budget and the stop request.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/runtime.h"
#include "net/work.h"
#include "net/workio.h"
#include "net_test_support.h"

namespace {

std::mutex calls_lock;
std::vector<std::string> calls;  // job id of every submit attempt
int failures_left = 0;           // attempts that fail before the next success

bool fake_submit(void*, work& w) {
  std::lock_guard<std::mutex> guard(calls_lock);
  calls.push_back(w.vek_job_id);
  if (failures_left > 0) {
    failures_left--;
    return false;
  }
  return true;
}

class WorkioThreaded : public testing::Test {
 protected:
  void SetUp() override {
    thread_count = 1;
    ASSERT_TRUE(allocate_thread_table());
    workio_submit = fake_submit;
    workio_retry_pause_ms = 10;
    settings.retry_pause = 15;
    settings.benchmark_mode = false;
    std::lock_guard<std::mutex> guard(calls_lock);
    calls.clear();
    failures_left = 0;
  }
  void TearDown() override {
    workio_submit = submit_upstream_work;
    workio_retry_pause_ms = -1;
  }
  static work job(const char* id) {
    work w;
    w.vek_job_id = id;
    return w;
  }
  std::vector<std::string> attempts() {
    std::lock_guard<std::mutex> guard(calls_lock);
    return calls;
  }
  net_test::settings_guard restore;
};

TEST_F(WorkioThreaded, SubmitsInOrderRetryingAFailedSendAndStopsAfterPendingWork) {
  settings.retries = -1;
  failures_left = 2;
  net_test::log_capture log;
  // Everything is queued before the thread starts, the stop request last.
  thread_info* slot = &thr_info[slot_workio(thread_count)];
  ASSERT_TRUE(slot_create_queue(slot));
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(queue_submission(&thr_info[0], job(id)));
  workio_request_stop();
  ASSERT_TRUE(start_workio_thread());
  wait_for_workio_thread();
  EXPECT_EQ(attempts(), (std::vector<std::string>{"a", "a", "a", "b", "c"}));
  const std::string text = log.text();
  size_t retries = 0;
  for (size_t at = 0; (at = text.find("...retry after 15 seconds", at)) != std::string::npos; at++) retries++;
  EXPECT_EQ(retries, 2u);
  EXPECT_FALSE(queue_submission(&thr_info[0], job("late")));  // queue closed once the thread ended
}

TEST_F(WorkioThreaded, RetryBudgetEndsTheThread) {
  struct row {
    int retries;
    int expected_attempts;
    int expected_retry_lines;
  } rows[] = {{0, 1, 0}, {2, 3, 2}};
  for (const row& r : rows) {
    SetUp();
    settings.retries = r.retries;
    failures_left = 100;
    net_test::log_capture log;
    // Both queued before the thread runs: the first failure may end it at once.
    ASSERT_TRUE(slot_create_queue(&thr_info[slot_workio(thread_count)]));
    ASSERT_TRUE(queue_submission(&thr_info[0], job("x")));
    ASSERT_TRUE(queue_submission(&thr_info[0], job("never")));
    ASSERT_TRUE(start_workio_thread());
    wait_for_workio_thread();
    EXPECT_EQ(attempts(), std::vector<std::string>(static_cast<size_t>(r.expected_attempts), "x"));
    const std::string text = log.text();
    EXPECT_NE(text.find("...terminating workio thread"), std::string::npos);
    int lines = 0;
    for (size_t at = 0; (at = text.find("...retry after", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, r.expected_retry_lines);
    EXPECT_NE(text.find("Work I/O stopped with 1 unsent share(s)"), std::string::npos);
  }
}

TEST_F(WorkioThreaded, BenchmarkRetriesQuietly) {
  settings.retries = 1;
  settings.benchmark_mode = true;
  failures_left = 1;
  net_test::log_capture log;
  ASSERT_TRUE(slot_create_queue(&thr_info[slot_workio(thread_count)]));
  ASSERT_TRUE(queue_submission(&thr_info[0], job("q")));
  workio_request_stop();
  ASSERT_TRUE(start_workio_thread());
  wait_for_workio_thread();
  EXPECT_EQ(attempts(), (std::vector<std::string>{"q", "q"}));
  EXPECT_EQ(log.text().find("...retry after"), std::string::npos);
}

}  // namespace
