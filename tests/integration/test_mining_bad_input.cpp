// A scripted pool sends malformed jobs, impossible difficulties and stray replies: the miner reports
// each, does not crash, and keeps mining the last good job.
#include <atomic>
#include <mutex>

#include "loopback_listener.h"
#include "test_mining_support.h"

namespace {

using namespace mining_test;

// One-connection HTN pool run from a thread: answers subscribe, authorize and every submit, and sends
// the lines queued by the test.
class scripted_pool {
 public:
  scripted_pool() { thread_ = std::thread([this] { run(); }); }
  ~scripted_pool() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return listener_.url(); }
  void send(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    outbox_.push_back(line + "\n");
  }
  bool authorized() const { return authorized_.load(); }
  std::vector<std::string> submitted_jobs() {
    std::lock_guard<std::mutex> guard(lock_);
    return submitted_;
  }

 private:
  void run() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      if (!listener_.has_client()) {
        listener_.accept_client(20ms);
        continue;
      }
      flush_outbox();
      // Every whole line that arrived, then back to the outbox.
      for (auto line = listener_.read_line(20ms); line; line = listener_.read_line(0ms)) handle(*line);
      if (listener_.client_hung_up()) listener_.close_client();  // the miner reconnects
    }
  }
  void handle(const std::string& line) {
    if (line.find("mining.subscribe") != std::string::npos) {
      write_now("{\"id\":1,\"result\":[true,\"EthereumStratum/1.0.0\"],\"error\":null}\n");
    } else if (line.find("mining.authorize") != std::string::npos) {
      write_now("{\"id\":2,\"result\":true,\"error\":null}\n");
      authorized_ = true;
    } else if (line.find("mining.submit") != std::string::npos) {
      static const std::regex job(R"re("params":\["[^"]*","([^"]*)")re");
      std::smatch m;
      if (std::regex_search(line, m, job)) {
        std::lock_guard<std::mutex> guard(lock_);
        submitted_.push_back(m[1]);
      }
      write_now("{\"id\":4,\"result\":true,\"error\":null}\n");
    }
  }
  void flush_outbox() {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> guard(lock_);
      lines.swap(outbox_);
    }
    for (const std::string& line : lines) write_now(line);
  }
  void write_now(const std::string& text) { listener_.send_raw(text); }

  vek_test::loopback_listener listener_{0, 4};  // used by the pool thread only
  std::atomic<bool> stop_{false};
  std::atomic<bool> authorized_{false};
  std::mutex lock_;
  std::vector<std::string> outbox_;     // guarded by lock_
  std::vector<std::string> submitted_;  // guarded by lock_
  std::thread thread_;
};

const char* good_job =
    "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"mining.notify\",\"params\":[\"1\",[2769687437080476293,"
    "2642455852654975590,16370749824715673019,15145064868898544117],1712345678901]}";

TEST(MiningBadInput, MalformedJobsAndDifficultiesLeaveTheLastGoodJobMined) {
  scripted_pool pool;
  child_process miner;
  ASSERT_TRUE(start_miner(miner, {"-o", pool.url(), "--devfee_mode", "switch", "--allow-double-solve"}));
  ASSERT_TRUE(wait_until([&] { return pool.authorized(); }, 10s)) << miner.plain_output();
  pool.send("{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[0.0000001]}");
  pool.send(good_job);
  ASSERT_TRUE(wait_until([&] { return !pool.submitted_jobs().empty(); }, 10s)) << miner.plain_output();

  // Three header words: a 32-byte header.
  pool.send("{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"mining.notify\",\"params\":[\"2\",[1,2,3],1712345678902]}");
  pool.send("{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[0]}");
  pool.send("{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[NaN]}");
  pool.send("{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"mining.notify\",\"params\":[\"3\",[1,2,3,4],-5]}");
  pool.send("{\"id\":99,\"result\":true,\"error\":null}");
  ASSERT_TRUE(miner.wait_for_line("Ignoring reply with unknown id 99", 5000ms)) << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "DIFFICULTY OF ZERO\\?\\?\\?\\?"), 1);
  EXPECT_EQ(miner_count(miner, "HOOHASH: Invalid vek_header_len 32, expected >= 40 and <= 256"), 1);
  EXPECT_GE(miner_count(miner, "JSON decode failed\\(1\\): .*NaN"), 1);
  const size_t before = pool.submitted_jobs().size();
  ASSERT_TRUE(wait_until([&] { return pool.submitted_jobs().size() >= before + 3; }, 10s)) << miner.plain_output();
  EXPECT_TRUE(miner.running());
  for (const std::string& job : pool.submitted_jobs()) EXPECT_NE(job, "2");  // never the 32-byte header
  // A stray reply must not count as a share: never more verdicts than submits.
  EXPECT_LE(miner_count(miner, "ACCEPTED"), static_cast<int>(pool.submitted_jobs().size()));
}

}  // namespace
