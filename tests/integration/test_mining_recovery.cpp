// Nothing is lost across a lost connection: every solution ends in a verdict or a refusal line, and a
// new session's job ids (counted from 1 again) are not mistaken for the old session's.
#include <map>
#include <set>

#include "test_mining_support.h"

namespace {

using namespace mining_test;

// Job ids accepted per pool connection, from the record.
std::map<int, std::set<std::string>> accepted_jobs_by_connection(const test_pool& pool) {
  static const std::regex share(R"re("conn":([0-9]+),"event":"share","job":"([^"]*)","verdict":"accepted")re");
  std::map<int, std::set<std::string>> out;
  for (const std::string& line : pool.record()) {
    std::smatch m;
    if (std::regex_search(line, m, share)) out[std::stoi(m[1])].insert(m[2]);
  }
  return out;
}

// The pool's record, one event a line (shown when a test fails).
std::string record_text(const test_pool& pool) {
  std::string text;
  for (const std::string& line : pool.record()) text += line + "\n";
  return text;
}

// Lines that end a solution's story: a verdict, a refusal, or a submit left without a verdict by
// a lost connection (one line for several).
int outcomes(const child_process& miner) {
  static const std::regex lost(R"(([0-9]+) share\(s\) sent on the lost connection got no verdict)");
  int unanswered = 0;
  for (const std::string& line : miner.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, lost)) unanswered += std::stoi(m[1]);
  }
  return unanswered + miner_count(miner, "ACCEPTED|REJECTED") +
         miner_count(miner,
                     "Not submitting (duplicate|stale) share|Not submitting share for job .*: its pool session has ended|"
                     "Stale work after pool switch|not submitted: the work");
}

TEST(MiningRecovery, NewSessionJobIdsAreNotDuplicatesOfTheOldSession) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "300", "--drop-after-jobs", "3"}));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, {"-o", pool.url(), "--retry-pause", "1", "--devfee_mode", "switch"}));
  // Some job id accepted on two different connections (which two depends on which job each
  // connection's first solution was for).
  auto shared_job_accepted_twice = [&] {
    std::set<std::string> seen;
    for (const auto& [conn, ids] : accepted_jobs_by_connection(pool))
      for (const std::string& id : ids)
        if (!seen.insert(id).second) return true;
    return false;
  };
  ASSERT_TRUE(wait_until(shared_job_accepted_twice, 20s)) << miner.plain_output();
  EXPECT_GE(miner_count(miner, "User Stratum connection interrupted"), 1);
  EXPECT_EQ(pool.count("\"verdict\":\"(stale|not_found|job_not_found)\""), 0);
}

TEST(MiningRecovery, SolutionsFoundWhileDisconnectedAreRetriedOrRefusedAndNoneVanish) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "500", "--stop-listening-after-connections", "1"}));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, {"-o", pool.url(), "--retry-pause", "1", "--devfee_mode", "switch", "--allow-double-solve"}));
  ASSERT_TRUE(wait_until([&] { return pool.accepted() >= 2; }, 15s)) << miner.plain_output();
  pool.send_control("drop");
  ASSERT_TRUE(miner.wait_for_line("User Stratum connection interrupted", 5000ms)) << miner.plain_output();
  // The miner keeps hashing the last job while the pool refuses connections.
  ASSERT_TRUE(wait_until([&] { return miner_count(miner, "Not submitting stale share|\\.\\.\\.retry after 1 seconds") >= 1; },
                         10s))
      << miner.plain_output();
  pool.send_control("listen");
  ASSERT_TRUE(wait_until([&] { return accepted_jobs_by_connection(pool).count(2) > 0; }, 15s)) << miner.plain_output();
  // No more solutions from here on: an impossible difficulty with the next job.
  pool.send_control("difficulty 1000000000");
  pool.send_control("job");
  std::this_thread::sleep_for(1500ms);
  const int found = miner_count(miner, "found solution with nonce");
  // Every solution ends in an outcome line; submits in flight when the pool dropped the
  // connection are reported as left without a verdict.
  EXPECT_TRUE(wait_until([&] { return outcomes(miner) >= found; }, 10s))
      << "found " << found << " outcomes " << outcomes(miner) << "\n"
      << miner.plain_output() << "pool record:\n"
      << record_text(pool);
  EXPECT_TRUE(miner.running());
}

}  // namespace
