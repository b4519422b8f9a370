// CPU scan loops: interleaved nonces, solutions handed to the work I/O queue with the right digest,
// the restart flag, and the benchmark job that can never yield a share.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "algo/hoohash.h"
#include "algo/pepew.h"
#include "algo/targets.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "cpu/cpu_scan.h"
#include "cpu/miner.h"
#include "net/share_flood.h"
#include "net/work.h"
#include "net/workio.h"
#include "scan_test_support.h"

namespace {

work htn_work(uint64_t nonce_base) {
  work w;
  for (int i = 0; i < 40; i++) w.header[i] = static_cast<uint8_t>(3 * i + 1);
  w.vek_header_len = 40;
  w.vek_job_id = "scan";
  w.nonce_base = nonce_base;
  w.target_be.fill(0xff);  // every digest meets it
  return w;
}

using scan_test::queued_count;
using scan_test::take_queued;

class ScanThreaded : public scan_test::two_thread_table {};

TEST_F(ScanThreaded, HoohashSolutionsInterleaveAndCarryTheirDigest) {
  const uint64_t base = 0xfffffffffffffff0ull;  // wraps past 2^64 within the scan
  work w = htn_work(base);
  share_flood_reset();
  uint64_t hashes = 0;
  std::thread scanner([&] { hoohash_cpu_scan(1, w, &hashes, &thr_info[1]); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (queued_count() < 12 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  restart_flag(1) = 1;
  scanner.join();
  auto found = take_queued();
  ASSERT_GE(found.size(), 12u);
  // Every hash meets this target: the per-second bound of one job keeps the rest from the queue.
  EXPECT_LE(found.size(), std::min<uint64_t>(hashes, 2 * share_flood_per_second));
  EXPECT_EQ(thread_stats[1].hash_count.load(), hashes);
  hoohash_state reference;
  memcpy(reference.pre_pow_hash, w.header.data(), 32);
  memcpy(&reference.timestamp, w.header.data() + 32, 8);
  hoohash_generate_matrix(reference.pre_pow_hash, &reference.matrix);
  for (size_t j = 0; j < found.size(); j++) {
    const work& solved = found[j]->solved;
    // Thread 1 of 2 takes base+1, base+3, ...: the first second's solutions are consecutive; a scan
    // that runs into the next second (a slow build) resumes later in its range, still in order.
    const uint64_t offset = solved.nonce - base - 1;
    if (j < static_cast<size_t>(share_flood_per_second)) {
      EXPECT_EQ(offset, 2 * j) << j;
    }
    EXPECT_EQ(offset % 2, 0u) << j;
    if (j > 0) {
      EXPECT_GT(offset, found[j - 1]->solved.nonce - base - 1) << j;
    }
    EXPECT_EQ(solved.vek_job_id, "scan");
    EXPECT_EQ(found[j]->kind, workio_kind_submit);
    if (j % 5 == 0) {
      reference.nonce = solved.nonce;
      uint8_t digest[32];
      hoohash_hash(reference, digest);
      EXPECT_EQ(0, memcmp(digest, solved.pow_hash.data(), 32)) << j;
    }
  }
}

TEST_F(ScanThreaded, RestartFlagStopsTheScan) {
  work w = htn_work(7);
  uint64_t hashes = 99;
  restart_flag(0) = 1;
  hoohash_cpu_scan(0, w, &hashes, &thr_info[0]);
  EXPECT_EQ(hashes, 0u);
  restart_flag(0) = 0;
  w.target_be.fill(0);
  std::thread scanner([&] { hoohash_cpu_scan(0, w, &hashes, &thr_info[0]); });
  while (thread_stats[0].hash_count.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  restart_flag(0) = 1;
  scanner.join();
  EXPECT_GE(hashes, 3u);
  EXPECT_EQ(queued_count(), 0u);  // a zero target is never met
  EXPECT_EQ(w.nonce_base, 7 + 2 * hashes);  // the next scan of this job goes on with new nonces
}

TEST_F(ScanThreaded, ShortHeaderIsNotScanned) {
  work w = htn_work(0);
  w.vek_header_len = 39;
  uint64_t hashes = 5;
  hoohash_cpu_scan(0, w, &hashes, &thr_info[0]);
  EXPECT_EQ(hashes, 0u);
}

TEST_F(ScanThreaded, PepepowSolutionsMatchTheOneShotHash) {
  settings.pepepow_mode = true;
  work w;
  for (int i = 0; i < 19; i++) w.data[i] = 0x01010101u * static_cast<uint32_t>(i + 1);
  w.data[19] = 100;
  w.job_id = "pp";
  w.target.fill(0xffffffffu);
  uint64_t hashes = 0;
  std::thread scanner([&] { pepew_cpu_scan(0, w, false, &hashes, &thr_info[0]); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (queued_count() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  restart_flag(0) = 1;
  scanner.join();
  auto found = take_queued();
  ASSERT_GE(found.size(), 4u);
  for (size_t j = 0; j < found.size(); j++) {
    const work& solved = found[j]->solved;
    EXPECT_EQ(solved.data[19], 100u + 2 * j);  // thread 0 of 2 shares the header: stride 2
    uint8_t digest[32];
    pepew_hash(reinterpret_cast<const uint8_t*>(solved.data.data()), digest);
    EXPECT_TRUE(pepew_hash_meets_target(digest, solved.target.data()));
  }
}

TEST_F(ScanThreaded, BenchmarkJobCanNeverYieldAShare) {
  for (bool pepepow : {false, true}) {
    settings.pepepow_mode = pepepow;
    work a, b;
    make_benchmark_work(a);
    make_benchmark_work(b);
    EXPECT_NE(a.nonce_base + a.data[0], b.nonce_base + b.data[0]);  // made afresh each time
    for (uint8_t byte : a.target_be) EXPECT_EQ(byte, 0);
    for (uint32_t word : a.target) EXPECT_EQ(word, 0u);
    uint8_t digest[32];
    memset(digest, 0, sizeof digest);
    EXPECT_FALSE(hoohash_hash_meets_target(digest, a.target_be.data()));
    if (!pepepow) {
      EXPECT_EQ(a.vek_header_len, 40u);
    }
  }
}

}  // namespace
