// Nonce-mode fee scan: the ratio band, cycle layout, nonce placement and the cycle loop driven by a
// recording hasher.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "fee/fee_window.h"
#include "fee/nonce_scan.h"

namespace {

TEST(NonceFeeBand, DecisionTable) {
  struct row {
    uint64_t u, d;
    bool previous, expected;
  } rows[] = {
      {0, 0, false, true},      // nothing hashed yet: 0 % turns the slice on
      {985, 15, false, false},  // exactly 1.5 %: keeps the previous decision
      {985, 15, true, true},
      {984, 16, true, false},             // 1.6 %: off
      {986, 14, false, true},             // 1.4 %: on
      {100000 - 1504, 1504, true, true},  // 1.504 % is not above the band
      {100000 - 1505, 1505, true, false},
      {100000 - 1488, 1488, false, false},  // 1.488 % is not below it
      {100000 - 1487, 1487, false, true},
  };
  for (const row& r : rows)
    EXPECT_EQ(nonce_fee_decision(nonce_fee_percent(r.u, r.d), r.previous), r.expected)
        << r.u << "/" << r.d << " previous " << r.previous;
}

TEST(NonceCyclePlan, Table) {
  nonce_cycle_plan p = nonce_plan_cycle(true, true, 0);
  EXPECT_EQ(p.user_len, 9850u);
  EXPECT_TRUE(p.fee_slice);
  EXPECT_FALSE(p.fee_first);
  p = nonce_plan_cycle(true, true, 1);
  EXPECT_TRUE(p.fee_first);
  for (auto [available, decision] : {std::pair{false, true}, {true, false}, {false, false}}) {
    p = nonce_plan_cycle(available, decision, 1);
    EXPECT_EQ(p.user_len, 10000u);
    EXPECT_FALSE(p.fee_slice);
    EXPECT_FALSE(p.fee_first);
  }
}

TEST(NoncePlacement, ThreadsInterleaveWholeBlocks) {
  const uint64_t s = 1000000;
  EXPECT_EQ(nonce_first_base(s, 0, 0), s);
  EXPECT_EQ(nonce_first_base(s, 1, 0), s + 10000);
  EXPECT_EQ(nonce_first_base(s, 3, 2), s + 10000);  // CPU thread after two GPU control threads
  EXPECT_EQ(nonce_first_base(s, 1, 2), s + 10000);  // below the GPU count: its own id
  EXPECT_EQ(nonce_cycle_step(2, 5), 20000u);
  EXPECT_EQ(nonce_cycle_step(0, 3), 30000u);
  EXPECT_EQ(nonce_cycle_step(0, 0), 10000u);
}

// Records every hash and batch, and asks to stop once a fixed number of hashes is reached.
class recording_io : public nonce_scan_io {
 public:
  explicit recording_io(size_t hashes_before_stop, std::vector<uint64_t> solutions = {})
      : limit_(hashes_before_stop), solutions_(std::move(solutions)) {}
  void hash(bool fee, uint64_t first, size_t count, bool* meets) override {
    EXPECT_LE(count, nonce_scan_batch);
    batches.push_back(count);
    for (size_t k = 0; k < count; k++) {
      log.push_back({fee, first + k});
      meets[k] = false;
      for (uint64_t s : solutions_)
        if (s == first + k) meets[k] = true;
    }
  }
  void found(bool fee, uint64_t nonce) override { found_log.push_back({fee, nonce}); }
  bool stop() override { return log.size() >= limit_; }

  std::vector<std::pair<bool, uint64_t>> log, found_log;
  std::vector<size_t> batches;

 private:
  size_t limit_;
  std::vector<uint64_t> solutions_;
};

class NonceScanLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fee_shared.user_nonce_attempts = 0;
    fee_shared.devfee_nonce_attempts = 0;
  }
};

TEST_F(NonceScanLoop, ThreadZeroHashesUserFirstThenTheSlice) {
  recording_io io(20000);
  uint64_t done = 0;
  bool decision = true;
  nonce_scan_cycles(0, 500, 20000, true, decision, io, &done);
  ASSERT_EQ(io.log.size(), 20000u);
  // Cycle 0: user 500..10349, fee 10350..10499. Cycle 1 (parity flipped): fee first at 30350.
  EXPECT_EQ(io.log[0], std::make_pair(false, uint64_t{500}));
  EXPECT_EQ(io.log[9849], std::make_pair(false, uint64_t{10349}));
  EXPECT_EQ(io.log[9850], std::make_pair(true, uint64_t{10350}));
  EXPECT_EQ(io.log[9999], std::make_pair(true, uint64_t{10499}));
  EXPECT_EQ(io.log[10000], std::make_pair(true, uint64_t{20500 + 9850}));
  EXPECT_EQ(io.log[10150], std::make_pair(false, uint64_t{20500}));
  EXPECT_EQ(fee_shared.user_nonce_attempts.load(), 19700u);
  EXPECT_EQ(fee_shared.devfee_nonce_attempts.load(), 300u);
  EXPECT_EQ(done, 19700u);  // fee hashes are not the thread's own
}

TEST_F(NonceScanLoop, ThreadOneStartsWithTheSlice) {
  recording_io io(200);
  uint64_t done = 0;
  bool decision = true;
  nonce_scan_cycles(1, 10000, 20000, true, decision, io, &done);
  EXPECT_EQ(io.log[0], std::make_pair(true, uint64_t{19850}));
  EXPECT_EQ(io.log[149], std::make_pair(true, uint64_t{19999}));
  EXPECT_EQ(io.log[150], std::make_pair(false, uint64_t{10000}));
}

TEST_F(NonceScanLoop, RangesGoOutInWholeBatches) {
  recording_io io(10000);
  uint64_t done = 0;
  bool decision = true;
  nonce_scan_cycles(0, 0, 10000, true, decision, io, &done);
  // 9,850 user nonces: full batches and a tail; then the 150-nonce slice in one batch.
  const size_t full = 9850 / nonce_scan_batch;
  std::vector<size_t> expected(full, nonce_scan_batch);
  expected.push_back(9850 - full * nonce_scan_batch);
  expected.push_back(150);
  EXPECT_EQ(io.batches, expected);
}

TEST_F(NonceScanLoop, RestartStopsWithinOneBatch) {
  {
    recording_io io(2 * nonce_scan_batch + 1);
    uint64_t done = 0;
    bool decision = true;
    // The call resumes after the interrupted cycle, never inside the nonces it already hashed.
    EXPECT_EQ(nonce_scan_cycles(0, 0, 10000, true, decision, io, &done), 10000u);
    EXPECT_EQ(io.log.size(), 3 * nonce_scan_batch);
    EXPECT_EQ(fee_shared.user_nonce_attempts.load(), 3 * nonce_scan_batch);
    EXPECT_EQ(fee_shared.devfee_nonce_attempts.load(), 0u);
    EXPECT_EQ(done, 3 * nonce_scan_batch);
  }
  {
    // Thread 1 starts with the slice: a restart during it ends the call after the slice.
    fee_shared.user_nonce_attempts = 0;
    fee_shared.devfee_nonce_attempts = 0;
    recording_io io(40);
    uint64_t done = 0;
    bool decision = true;
    EXPECT_EQ(nonce_scan_cycles(1, 10000, 20000, true, decision, io, &done), 30000u);
    EXPECT_EQ(io.log.size(), 150u);
    EXPECT_EQ(fee_shared.devfee_nonce_attempts.load(), 150u);
    EXPECT_EQ(fee_shared.user_nonce_attempts.load(), 0u);
    EXPECT_EQ(done, 0u);
  }
}

TEST_F(NonceScanLoop, NoFeeJobMeansWholeUserCycles) {
  recording_io io(25000);
  uint64_t done = 0;
  bool decision = true;
  EXPECT_EQ(nonce_scan_cycles(0, 0, 10000, false, decision, io, &done), 30000u);
  for (const auto& [fee, nonce] : io.log) ASSERT_FALSE(fee) << nonce;
  EXPECT_EQ(io.log[10000].second, 10000u);
  EXPECT_EQ(fee_shared.devfee_nonce_attempts.load(), 0u);
}

TEST_F(NonceScanLoop, AboveTheBandTheSliceWaits) {
  fee_shared.user_nonce_attempts = 984;
  fee_shared.devfee_nonce_attempts = 16;  // 1.6 %: the first cycle is all user work
  recording_io io(10000);
  uint64_t done = 0;
  bool decision = true;
  nonce_scan_cycles(0, 0, 10000, true, decision, io, &done);
  EXPECT_EQ(fee_shared.devfee_nonce_attempts.load(), 16u);
  EXPECT_EQ(io.log.back(), std::make_pair(false, uint64_t{9999}));
}

TEST_F(NonceScanLoop, SolutionsKeepTheirJob) {
  recording_io io(10000, {42, 9900});
  uint64_t done = 0;
  bool decision = true;
  nonce_scan_cycles(0, 0, 10000, true, decision, io, &done);
  ASSERT_EQ(io.found_log.size(), 2u);
  EXPECT_EQ(io.found_log[0], std::make_pair(false, uint64_t{42}));
  EXPECT_EQ(io.found_log[1], std::make_pair(true, uint64_t{9900}));
}

// Counts hashes per side and stops after a fixed number.
class counting_io : public nonce_scan_io {
 public:
  explicit counting_io(uint64_t limit) : limit_(limit) {}
  void hash(bool, uint64_t, size_t count, bool* meets) override {
    count_ += count;
    for (size_t k = 0; k < count; k++) meets[k] = false;
  }
  void found(bool, uint64_t) override {}
  bool stop() override { return count_ >= limit_; }

 private:
  uint64_t limit_;
  uint64_t count_ = 0;
};

TEST_F(NonceScanLoop, DecisionCarriesOverBetweenCalls) {
  fee_shared.user_nonce_attempts = 985;
  fee_shared.devfee_nonce_attempts = 15;  // exactly 1.5 %: inside the band
  bool decision = false;
  counting_io io(10000);
  uint64_t done = 0;
  nonce_scan_cycles(1, 0, 10000, true, decision, io, &done);
  EXPECT_EQ(fee_shared.devfee_nonce_attempts.load(), 15u);  // stayed off: no slice
  EXPECT_FALSE(decision);
}

// Two threads whose calls are cut short again and again (as accepted shares do) keep the fee share
// of attempts inside the band.
TEST_F(NonceScanLoop, ShortCallsKeepTheShareInTheBand) {
  bool decisions[2] = {true, true};
  uint64_t bases[2] = {0, 10000};
  uint64_t done = 0;
  for (int call = 0; call < 6000; call++) {
    const int id = call % 2;
    counting_io io(150 + static_cast<uint64_t>(call * 37 % 700));
    bases[id] = nonce_scan_cycles(id, bases[id], 20000, true, decisions[id], io, &done);
  }
  // A decision reset to "on" at every call would sit above the band here (about 1.507 %).
  const uint64_t total = fee_shared.user_nonce_attempts + fee_shared.devfee_nonce_attempts;
  const double p = nonce_fee_percent(fee_shared.user_nonce_attempts, fee_shared.devfee_nonce_attempts);
  EXPECT_GE(p, nonce_fee_on_percent) << p << " over " << total;
  EXPECT_LE(p, nonce_fee_off_percent) << p << " over " << total;
}

}  // namespace
