// A compressed hour of a hostile pool against the real miner on loopback: difficulty changes,
// garbage, silent periods, dropped lines, reconnect requests and pool restarts on the same port,
// with a fee pool beside it. Afterwards every share the miner counted as accepted was accepted by a
// pool, every solution it found was submitted or refused with a log line, and its memory did not
// grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "test_mining_support.h"

namespace {

using namespace mining_test;

constexpr const char* pool_difficulty = "0.0000001";

// Resident memory of a process in KiB from /proc; -1 when unreadable.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The user pool, restarted on the same port now and then; every instance's record stays readable.
class restartable_pool {
 public:
  explicit restartable_pool(int port) : port_(port) {}
  bool start() {
    instances_.push_back(std::make_unique<test_pool>());
    return instances_.back()->start(
        {"--difficulty", pool_difficulty, "--job-interval-ms", "300-900"}, port_);
  }
  bool restart() {
    instances_.back()->stop();
    return start();
  }
  test_pool& current() { return *instances_.back(); }
  std::string url() const { return "stratum+tcp://127.0.0.1:" + std::to_string(port_); }
  int accepted() const {
    return sum([](const test_pool& p) { return p.accepted(); });
  }
  int submits() const {
    return sum([](const test_pool& p) { return p.submits(); });
  }
  int connections() const {
    return sum([](const test_pool& p) { return p.count("\"event\":\"connect\""); });
  }

 private:
  template <typename F>
  int sum(F f) const {
    int total = 0;
    for (const auto& pool : instances_) total += f(*pool);
    return total;
  }
  int port_;
  std::vector<std::unique_ptr<test_pool>> instances_;
};

}  // namespace

TEST(SoakSlow, HostilePoolForACompressedHourLosesNoShareAndNoMemory) {
  restartable_pool user(vek_test::free_loopback_port());
  ASSERT_TRUE(user.start());
  test_pool fee;
  ASSERT_TRUE(fee.start({"--difficulty", pool_difficulty, "--job-interval-ms", "500"}));
  child_process miner;
  const std::vector<std::string> env = {
      "VEK_FEE_ADDRESS_HOOSAT=hoosat:qdevfeesoak", "VEK_FEE_URL_HOOSAT=" + fee.url(),
      "VEK_FEE_LIST_URL=", "VEK_FEE_CA_FILE=", "VEK_DNS_FALLBACK="};
  ASSERT_TRUE(
      miner.start(vek_test::binary_path("vek_cpu"),
                  {"-o", user.url(), "-u", "hoosat:qsoaktest.rig", "-p", "x", "-t", "1", "-b", "0",
                   "--devfee_mode", "switch", "-R", "1", "-T", "20", "--no-color"},
                  vek_test::env_options(env)));
  ASSERT_TRUE(wait_until([&] { return user.accepted() >= 3; }, 60s)) << miner.plain_output();
  const long first_kib = resident_kib(miner.pid());
  ASSERT_GT(first_kib, 0);
  long largest_kib = first_kib;

  // Each round is some minutes of a bad pool's life; the miner must be mining again at its end.
  // Rounds go on for about a minute and a half (bounded in count too).
  int disruptions = 0;
  int rounds = 0;
  const auto soak_end = std::chrono::steady_clock::now() + 90s;
  for (int round = 0; round < 40 && std::chrono::steady_clock::now() < soak_end;
       round++, rounds++) {
    SCOPED_TRACE("round " + std::to_string(round));
    test_pool& pool = user.current();
    ASSERT_TRUE(pool.control(round % 2 ? "difficulty 0.0000001" : "difficulty 0.0000002"));
    ASSERT_TRUE(pool.control("job"));
    ASSERT_TRUE(pool.control("garbage"));
    ASSERT_TRUE(pool.control("oversized 30000"));
    ASSERT_TRUE(pool.control("ping"));
    ASSERT_TRUE(pool.control("silent"));
    // A silent stretch shorter than -T: the session outlives it.
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(pool.control("talk"));
    ASSERT_TRUE(pool.control("job"));

    int connections = user.connections();
    switch (round % 3) {
      case 0:
        ASSERT_TRUE(pool.control("drop"));
        break;
      case 1:
        ASSERT_TRUE(pool.control("reconnect 127.0.0.1:" + std::to_string(pool.port())));
        break;
      default:
        ASSERT_TRUE(user.restart());
        connections = 0;  // counted on the new instance from here
        break;
    }
    disruptions++;
    ASSERT_TRUE(wait_until([&] { return user.connections() > connections; }, 30s))
        << miner.plain_output();
    const int accepted = user.accepted();
    ASSERT_TRUE(wait_until([&] { return user.accepted() > accepted; }, 60s))
        << miner.plain_output();
    ASSERT_TRUE(miner.running()) << miner.plain_output();
    const long kib = resident_kib(miner.pid());
    if (kib > largest_kib) largest_kib = kib;
  }

  miner.send_signal(SIGINT);
  ASSERT_TRUE(miner.wait_exit(20s)) << miner.plain_output();
  EXPECT_EQ(miner.exit_code(), 0);

  // Accepted only when a pool accepted it (a verdict lost with a dropped line is not counted).
  const int pool_accepted = user.accepted() + fee.accepted();
  const int miner_accepted = miner_count(miner, "ACCEPTED");
  EXPECT_GE(miner_accepted, rounds + 3);  // at least one share after every round
  EXPECT_LE(miner_accepted, pool_accepted);
  // Every solution reached a pool or was refused with a reason; a share in flight when the line
  // went away may be lost with it, at most one per disruption.
  const int found = miner_count(miner, "found (DEVFEE )?solution");
  const int submitted = user.submits() + fee.submits();
  const int refused = miner_count(miner, "Not submitting|dropping share|discarding|unsent share");
  EXPECT_GT(found, 0);
  EXPECT_LE(found, submitted + refused + disruptions)
      << "found " << found << ", submitted " << submitted << ", refused " << refused;
  // Memory stays flat: a little room for allocator noise, none for growth with the events.
  EXPECT_LE(largest_kib, first_kib + std::max<long>(8 * 1024, first_kib / 4))
      << "VmRSS grew from " << first_kib << " KiB to " << largest_kib << " KiB";
  RecordProperty("rounds", rounds);
  RecordProperty("found", found);
  RecordProperty("submitted", submitted);
  RecordProperty("refused", refused);
  RecordProperty("accepted_by_miner", miner_accepted);
  RecordProperty("accepted_by_pools", pool_accepted);
  RecordProperty("fee_accepted", fee.accepted());
  RecordProperty("vmrss_first_kib", static_cast<int>(first_kib));
  RecordProperty("vmrss_largest_kib", static_cast<int>(largest_kib));
}
