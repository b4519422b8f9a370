// XELIS CPU scan: exactly the nonces whose hash meets the difficulty are handed on, with their
// nonce in the miner work, for pool work (nonces from word 19) and node work (nonce field kept in
// data); the restart flag; the scan state's scratch.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "algo/targets_xelis.h"
#include "algo/xelis_v3.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "cpu/cpu_scan.h"
#include "cpu/miner.h"
#include "cpu/scan_state.h"
#include "net/share_flood.h"
#include "net/work.h"
#include "net/workio.h"
#include "scan_test_support.h"

namespace {

using scan_test::take_queued;

uint64_t nonce_of(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

void put_nonce(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The nonces in [first, first + count) whose hash of work meets difficulty.
std::set<uint64_t> meeting_nonces(std::array<uint8_t, 112> work, uint64_t first, uint64_t count,
                                  double difficulty) {
  auto scratch = std::make_unique<xelis_scratch>();
  std::set<uint64_t> out;
  for (uint64_t n = first; n < first + count; n++) {
    put_nonce(work.data() + 40, n);
    uint8_t hash[32];
    xelis_hash_v3(work.data(), scratch.get(), hash);
    if (xelis_hash_meets_difficulty(hash, difficulty)) out.insert(n);
  }
  return out;
}

class XelisScanThreaded : public scan_test::two_thread_table {
 protected:
  void SetUp() override {
    two_thread_table::SetUp();
    if (HasFatalFailure()) return;
    share_flood_reset();
    state = allocate_scan_state(0);
    ASSERT_TRUE(state);
  }
  std::unique_ptr<scan_state> state;
};

std::array<uint8_t, 112> sample_work() {
  std::array<uint8_t, 112> bytes{};
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 29 + 5);
  put_nonce(bytes.data() + 40, 0);
  return bytes;
}

TEST_F(XelisScanThreaded, PoolWorkHandsOnExactlyTheNoncesThatMeetAFractionalDifficulty) {
  work w;
  const auto bytes = sample_work();
  std::copy(bytes.begin(), bytes.end(), w.xel_buffer.begin());
  w.xel_buffer_len = 112;
  w.job_id = "xj";
  w.data[0] = 1;
  w.data[19] = 0x7ffffff0u;
  w.targetdiff = 2.5;
  uint64_t hashes = 0;
  xelis_scan(1, w, 30, &hashes, state.get(), &thr_info[1]);
  EXPECT_EQ(hashes, 30u);
  EXPECT_EQ(thread_stats[1].hash_count.load(), 30u);
  EXPECT_EQ(w.data[19], 0x7ffffff0u + 30);  // the next scan goes on from here
  const std::set<uint64_t> expected = meeting_nonces(bytes, 0x7ffffff0u, 30, 2.5);
  ASSERT_FALSE(expected.empty());
  std::set<uint64_t> found;
  for (const auto& request : take_queued()) {
    const work& solved = request->solved;
    const uint64_t nonce = nonce_of(solved.xel_nonce.data());
    EXPECT_EQ(nonce, nonce_of(solved.xel_buffer.data() + 40));  // the buffer carries it too
    EXPECT_EQ(solved.job_id, "xj");
    EXPECT_GT(solved.sharediff, 2.5);
    found.insert(nonce);
  }
  EXPECT_EQ(found, expected);
}

TEST_F(XelisScanThreaded, NodeWorkIsHashedAndSentBackInData) {
  settings.xel_ws_solo = true;
  work w;
  auto bytes = sample_work();
  put_nonce(bytes.data() + 40, 500);
  memcpy(w.data.data(), bytes.data(), bytes.size());
  w.xel_buffer_len = 112;
  w.job_id = "template";
  w.is_devfee = 0;
  w.targetdiff = 3;
  uint64_t hashes = 0;
  xelis_scan(0, w, 24, &hashes, state.get(), &thr_info[0]);
  EXPECT_EQ(hashes, 24u);
  const auto* data = reinterpret_cast<const uint8_t*>(w.data.data());
  EXPECT_EQ(nonce_of(data + 40), 524u);  // the nonce field holds the next nonce
  const std::set<uint64_t> expected = meeting_nonces(bytes, 500, 24, 3);
  ASSERT_FALSE(expected.empty());
  std::set<uint64_t> found;
  for (const auto& request : take_queued()) {
    const work& solved = request->solved;
    const auto* sent = reinterpret_cast<const uint8_t*>(solved.data.data());
    EXPECT_EQ(nonce_of(sent + 40), nonce_of(solved.xel_nonce.data()));
    EXPECT_EQ(0, memcmp(sent, bytes.data(), 40));  // the rest of the node's work is unchanged
    EXPECT_EQ(0, memcmp(sent + 48, bytes.data() + 48, 64));
    found.insert(nonce_of(sent + 40));
  }
  EXPECT_EQ(found, expected);
}

TEST_F(XelisScanThreaded, RestartFlagStopsAndZeroDifficultyFindsNothing) {
  work w;
  const auto bytes = sample_work();
  std::copy(bytes.begin(), bytes.end(), w.xel_buffer.begin());
  w.xel_buffer_len = 112;
  w.job_id = "xj";
  w.targetdiff = 0;  // the benchmark's: no target
  uint64_t hashes = 7;
  restart_flag(0) = 1;
  xelis_scan(0, w, 100, &hashes, state.get(), &thr_info[0]);
  EXPECT_EQ(hashes, 0u);
  restart_flag(0) = 0;
  std::thread scanner([&] { xelis_scan(0, w, ~0ull, &hashes, state.get(), &thr_info[0]); });
  while (thread_stats[0].hash_count.load() < 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  restart_flag(0) = 1;
  scanner.join();
  EXPECT_GE(hashes, 3u);
  EXPECT_EQ(w.data[19], hashes);
  EXPECT_TRUE(take_queued().empty());
}

TEST_F(XelisScanThreaded, ScanStateScratchIsAlignedZeroedAndLargeEnough) {
  // Plain and NUMA-aware; XELIS asks for a huge page, with a fallback when none is free.
  for (int row = 0; row < 4; row++) {
    SCOPED_TRACE(row);
    modes.xel_mode = (row & 1) != 0;
    settings.numa_force = (row & 2) != 0;
    auto s = allocate_scan_state(2);
    ASSERT_TRUE(s);
    ASSERT_NE(s->scratch, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s->scratch) % 64, 0u);
    EXPECT_GE(s->scratch_bytes, sizeof(xelis_scratch));
    for (size_t i = 0; i < s->scratch_bytes; i += 4096) EXPECT_EQ(s->scratch[i], 0) << i;
    EXPECT_EQ(s->record[0], 0);
  }
}

TEST_F(XelisScanThreaded, BenchmarkWorkIsARandomMinerWorkWithoutTarget) {
  modes.xel_mode = true;
  work a, b;
  make_benchmark_work(a);
  make_benchmark_work(b);
  EXPECT_EQ(a.xel_buffer_len, 112u);
  EXPECT_EQ(a.targetdiff, 0);
  EXPECT_FALSE(a.job_id.empty());
  EXPECT_NE(0, memcmp(a.xel_buffer.data(), b.xel_buffer.data(), 40));
}

}  // namespace
