// The miner against a hostile pool played by the test: a pool that lets it in and closes, one that
// redirects it back to itself, one whose difficulty makes every hash a share, a dead primary with a
// live backup, and pools it must give up on.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "loopback_listener.h"
#include "test_mining_support.h"

namespace {

using namespace mining_test;

const char* job_line =
    "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"mining.notify\",\"params\":[\"1\",["
    "2769687437080476293,"
    "2642455852654975590,16370749824715673019,15145064868898544117],1712345678901]}";

std::string difficulty_line(const std::string& value) {
  return "{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[" +
         value + "]}";
}

// What the pool does once it has authorized a connection.
struct pool_script {
  std::vector<std::string>
      after_authorize;  // lines sent right after the authorize reply ({port}: the pool's)
  bool close_after_authorize = false;  // then hang up
  bool silent = false;                 // never answer anything
};

// An HTN pool on 127.0.0.1 run from a thread, one connection at a time; it counts connections and
// submits and answers every submit as accepted.
class hostile_pool {
 public:
  explicit hostile_pool(pool_script script) : script_(std::move(script)) {
    thread_ = std::thread([this] { run(); });
  }
  ~hostile_pool() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return listener_.url(); }
  int port() const { return listener_.port(); }
  int connections() const { return connections_.load(); }
  int submits() const { return submits_.load(); }
  // Sends line on the current connection (from the pool thread, at its next turn).
  void send(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    outbox_.push_back(line);
  }
  // The job id of every submit received.
  std::vector<std::string> submitted_jobs() {
    std::lock_guard<std::mutex> guard(lock_);
    return submitted_;
  }

 private:
  void run() {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      if (!listener_.has_client()) {
        if (listener_.accept_client(20ms)) connections_++;
        continue;
      }
      flush_outbox();
      for (auto line = listener_.read_line(20ms); line && listener_.has_client();
           line = listener_.read_line(0ms))
        handle(*line);
      if (listener_.has_client() && listener_.client_hung_up()) listener_.close_client();
    }
  }
  void handle(const std::string& line) {
    if (script_.silent) return;
    if (line.find("mining.subscribe") != std::string::npos) {
      listener_.send_line("{\"id\":1,\"result\":[true,\"EthereumStratum/1.0.0\"],\"error\":null}");
    } else if (line.find("mining.authorize") != std::string::npos) {
      listener_.send_line("{\"id\":2,\"result\":true,\"error\":null}");
      for (std::string after : script_.after_authorize) {
        const size_t at = after.find("{port}");
        if (at != std::string::npos) after.replace(at, 6, std::to_string(listener_.port()));
        listener_.send_line(after);
      }
      if (script_.close_after_authorize) listener_.close_client();
    } else if (line.find("mining.submit") != std::string::npos) {
      // The job id is the second string of "params" (plain parsing: compiling a regex on this
      // thread races with the main thread's in libstdc++'s locale cache, as ThreadSanitizer sees).
      if (auto id = second_param(line)) {
        std::lock_guard<std::mutex> guard(lock_);
        submitted_.push_back(*id);
      }
      submits_++;
      listener_.send_line("{\"id\":4,\"result\":true,\"error\":null}");
    }
  }

  static std::optional<std::string> second_param(const std::string& line) {
    const std::string key = "\"params\":[\"";
    size_t at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    at = line.find("\",\"", at + key.size());
    if (at == std::string::npos) return std::nullopt;
    const size_t end = line.find('"', at + 3);
    if (end == std::string::npos) return std::nullopt;
    return line.substr(at + 3, end - at - 3);
  }

  void flush_outbox() {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> guard(lock_);
      lines.swap(outbox_);
    }
    for (const std::string& line : lines) listener_.send_line(line);
  }

  const pool_script script_;
  vek_test::loopback_listener listener_{0, 16};  // used by the pool thread only, once started
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> submits_{0};
  std::mutex lock_;
  std::vector<std::string> outbox_;     // guarded by lock_
  std::vector<std::string> submitted_;  // guarded by lock_
  std::thread thread_;
};

std::string dead_url() {
  return "stratum+tcp://127.0.0.1:" + std::to_string(vek_test::free_loopback_port());
}

// A session that ends without a share verdict is followed by the retry pause, doubled each time,
// whether the pool hung up or redirected the miner back to itself: no reconnect storm.
TEST(HostilePool, SessionsWithoutAVerdictAreRetriedWithBackoff) {
  const std::vector<pool_script> scripts = {
      {{}, true, false},
      {{"{\"id\":null,\"method\":\"client.reconnect\",\"params\":[\"127.0.0.1\",{port}]}"},
       false,
       false},
  };
  for (const pool_script& script : scripts) {
    hostile_pool pool(script);
    child_process miner;
    ASSERT_TRUE(start_miner(miner, {"-o", pool.url(), "-R", "1", "--devfee_mode", "switch"}));
    ASSERT_TRUE(miner.wait_for_line("\\.\\.\\.retry after 4 seconds", 40000ms))
        << miner.plain_output();
    EXPECT_EQ(miner_count(miner, "\\.\\.\\.retry after 1 seconds"), 1);
    EXPECT_EQ(miner_count(miner, "\\.\\.\\.retry after 2 seconds"), 1);
    EXPECT_GE(pool.connections(), 3);
    EXPECT_LE(pool.connections(), 4);
  }
}

// A difficulty that makes every hash a share: a negative one is refused, a tiny one is bounded to a
// few shares per second of the job, in the pool's count and in the log.
TEST(HostilePool, TinyDifficultyIsBoundedPerJobAndSecond) {
  pool_script script;
  script.after_authorize = {difficulty_line("-1"), difficulty_line("1e-12"), job_line};
  hostile_pool pool(script);
  child_process miner;
  ASSERT_TRUE(
      start_miner(miner, {"-o", pool.url(), "--devfee_mode", "switch", "--allow-double-solve"}));
  ASSERT_TRUE(miner.wait_for_line("More than 20 solutions in one second for job 1", 20000ms))
      << miner.plain_output();
  EXPECT_GE(miner_count(miner, "Ignoring invalid pool difficulty -1"), 1);
  const int submits_before = pool.submits();
  const int found_before = miner_count(miner, "found solution");
  const auto start = std::chrono::steady_clock::now();
  // A measuring window: each second of it may add at most 20 shares (one more second for the
  // edges).
  wait_until([&] { return std::chrono::steady_clock::now() - start >= 3s; }, 4s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int bound = static_cast<int>(20 * (seconds + 2));
  EXPECT_LE(pool.submits() - submits_before, bound);
  EXPECT_LE(miner_count(miner, "found solution") - found_before, bound);
  EXPECT_GE(pool.submits(), 1);
  EXPECT_TRUE(miner.running());
}

std::string htn_job(const std::string& id, uint64_t first_word) {
  return "{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"mining.notify\",\"params\":[\"" + id +
         "\",[" + std::to_string(first_word) + ",2,3,4],1712345678901]}";
}

// Job ids are kept whole: a new job whose id shares its first 32 characters with the current one is
// a new job, and its shares carry its whole id.
TEST(HostilePool, LongJobIdsAreKeptWhole) {
  const std::string prefix(40, 'a');
  pool_script script;
  script.after_authorize = {difficulty_line("0.0000001"), htn_job(prefix + "1", 11)};
  hostile_pool pool(script);
  child_process miner;
  ASSERT_TRUE(start_miner(miner, {"-o", pool.url(), "--devfee_mode", "switch"}));
  ASSERT_TRUE(wait_until([&] { return pool.submits() >= 1; }, 20s)) << miner.plain_output();
  EXPECT_EQ(pool.submitted_jobs().front(), prefix + "1");
  pool.send(htn_job(prefix + "2", 22));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto jobs = pool.submitted_jobs();
        return std::find(jobs.begin(), jobs.end(), prefix + "2") != jobs.end();
      },
      20s))
      << miner.plain_output();
  for (const std::string& job : pool.submitted_jobs())
    EXPECT_TRUE(job == prefix + "1" || job == prefix + "2") << job;
}

// Failing over to a backup opens one connection to it, not a second that drops the first.
TEST(HostilePool, FailoverConnectsToTheBackupOnce) {
  pool_script script;
  script.after_authorize = {difficulty_line("0.0000001"), job_line};
  hostile_pool backup(script);
  child_process miner;
  ASSERT_TRUE(start_miner(miner,
                          {"-o", dead_url(), "-O", backup.url(), "-R", "1", "--devfee_mode",
                           "switch", "--allow-double-solve"},
                          {"VEK_FLIP_COOLDOWN=0"}));
  ASSERT_TRUE(wait_until([&] { return backup.submits() >= 3; }, 30s)) << miner.plain_output();
  EXPECT_EQ(backup.connections(), 1) << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "User Stratum connection reset"), 0);
}

// Giving up after the retries is a failure: the exit status says so.
TEST(HostilePool, GivingUpAfterTheRetriesExitsNonZero) {
  pool_script silent;
  silent.silent = true;
  hostile_pool quiet(silent);
  struct row {
    std::string url, retries;
  };
  for (const row& r : std::vector<row>{{dead_url(), "0"}, {quiet.url(), "1"}}) {
    child_process miner;
    ASSERT_TRUE(
        start_miner(miner, {"-o", r.url, "-r", r.retries, "-R", "1", "--devfee_mode", "switch"}));
    ASSERT_TRUE(miner.wait_exit(40s)) << miner.plain_output();
    EXPECT_EQ(miner.exit_code(), 1) << r.url;
    EXPECT_EQ(miner_count(miner, "\\.\\.\\.terminating workio thread"), 1);
  }
}

// The test pool's raw lines: empty lines are keep-alives, not the end of the connection, and share
// verdicts that no submit waits for count nothing.
TEST(HostilePool, EmptyLinesAndStrayVerdictsChangeNothing) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "1000", "--job-interval-ms", "300"}));
  child_process miner;
  ASSERT_TRUE(start_miner(miner, {"-o", pool.url(), "-R", "1", "--devfee_mode", "switch"}));
  ASSERT_TRUE(wait_until([&] { return pool.count("\"dir\":\"out\".*mining\\.notify") >= 1; }, 20s))
      << miner.plain_output();
  for (int i = 0; i < 3; i++) pool.send_control("raw");
  for (int i = 0; i < 20; i++) pool.send_control("raw {\"id\":4,\"result\":true,\"error\":null}");
  pool.send_control("raw {\"id\":null,\"method\":\"client.show_message\",\"params\":[\"marker\"]}");
  ASSERT_TRUE(miner.wait_for_line("MESSAGE FROM SERVER: marker", 20000ms)) << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "ACCEPTED"), 0);
  EXPECT_GE(miner_count(miner, "Ignoring share verdict with no submit waiting for it"), 20);
  EXPECT_EQ(miner_count(miner, "User Stratum connection interrupted"), 0);
  EXPECT_EQ(pool.count("\"event\":\"connect\""), 1);
}

}  // namespace
