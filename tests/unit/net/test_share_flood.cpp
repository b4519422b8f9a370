// The per-second bound on solutions of one job.
#include <gtest/gtest.h>

#include <ctime>

#include "net/share_flood.h"
#include "net/work.h"
#include "net_test_support.h"

namespace {

work solution(const char* job, int is_devfee) {
  work w;
  w.vek_job_id = job;
  w.is_devfee = is_devfee;
  return w;
}

// Admits solutions of one job until the first refusal; the number admitted.
int admitted_until_refused(const work& w) {
  int admitted = 0;
  while (admitted < 1000 && share_flood_admit(w)) admitted++;
  return admitted;
}

TEST(ShareFlood, OneJobGetsTwentyPerSecondAndOneWarning) {
  // A run that straddles a second boundary starts afresh half-way; it is repeated (at most thrice).
  for (int attempt = 0; attempt < 3; attempt++) {
    const time_t started = time(nullptr);
    const uint64_t dropped_before = share_flood_dropped();
    net_test::log_capture log;
    const work user = solution("flood-a", 0);
    const int admitted = admitted_until_refused(user);
    const bool blocked = share_flood_blocked(user);
    EXPECT_FALSE(share_flood_admit(user));
    const bool other_job = share_flood_admit(solution("flood-b", 0));
    const bool fee_side = share_flood_admit(solution("flood-a", 1));
    const std::string text = log.text();
    if (time(nullptr) != started) continue;
    EXPECT_EQ(admitted, share_flood_per_second);
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(other_job);  // a new job starts its own budget
    EXPECT_TRUE(fee_side);   // the fee's work does not use up the user's
    EXPECT_EQ(share_flood_dropped() - dropped_before,
              3u);  // the first refusal, the peek and the second
    const std::string warning = "More than 20 solutions in one second for job flood-a";
    const size_t first = text.find(warning);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
    return;
  }
  GTEST_SKIP() << "every attempt straddled a second boundary";
}

}  // namespace
