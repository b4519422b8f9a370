// The autotuner's searches against a scripted device: batch scaling, scoring, the candidate grids,
// failures, the time budget and the fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "gpu/autotune_search.h"

namespace {

// A device whose hash rate is a function of the launch geometry; the clock advances by each
// launch's time.
struct scripted_device {
  struct call {
    int64_t blocks;
    int threads_per_block;
    uint64_t hashes;
  };
  std::function<double(int threads_per_block, int64_t blocks)> rate = [](int, int64_t) {
    return 1e6;
  };
  std::function<bool(int threads_per_block, int64_t blocks, size_t call_index)> fails =
      [](int, int64_t, size_t) { return false; };
  std::function<int(int)> occupancy = [](int) { return 8; };
  double clock = 0;
  std::vector<call> calls;
  std::vector<std::pair<int, double>> progress;
  std::vector<autotune_candidate> candidates;

  autotune_probe probe() {
    autotune_probe p;
    p.occupancy = [this](int t) { return occupancy(t); };
    p.time_launch = [this](int64_t blocks, int t, uint64_t hashes, uint64_t* done) {
      calls.push_back({blocks, t, hashes});
      *done = 0;
      if (fails(t, blocks, calls.size() - 1)) return -1.0;
      const double seconds = static_cast<double>(hashes) / rate(t, blocks);
      clock += seconds;
      *done = hashes;
      return seconds;
    };
    p.now = [this] { return clock; };
    p.on_candidate = [this](const autotune_candidate& c, bool) { candidates.push_back(c); };
    p.on_progress = [this](int percent, double remaining) {
      progress.emplace_back(percent, remaining);
    };
    return p;
  }
};

autotune_device card(int sms = 10) {
  autotune_device d;
  d.warp_size = 32;
  d.max_threads_per_block = 1024;
  d.max_threads_per_sm = 2048;
  d.sms = sms;
  return d;
}

TEST(AutotuneBatch, MultiplierAimsAtNinetyToHundredFortyMilliseconds) {
  const std::pair<double, double> rows[] = {
      {1, 48}, {1000, 0.25}, {140, 1},    {100, 1.4},   {200, 0.7},
      {2, 48}, {10, 14},     {560, 0.25}, {5000, 0.25},
  };
  for (const auto& [ms, m] : rows)
    EXPECT_DOUBLE_EQ(autotune_batch_multiplier(ms), m) << ms << " ms";
  EXPECT_EQ(autotune_batch_size(640, 10000, 1), 480000u);
  EXPECT_EQ(autotune_batch_size(640, 10000, 1000), 2500u);
  EXPECT_EQ(autotune_batch_size(100000, 100000, 1000), 100000u)
      << "never fewer hashes than threads";
  EXPECT_EQ(autotune_batch_size(5, 3, 70), 6u) << "3 x 2 = 6";
}

TEST(AutotuneGeometry, WarpFillAndGridBlocks) {
  EXPECT_DOUBLE_EQ(autotune_warp_fill(4, 256, 32, 2048), 0.5);
  EXPECT_DOUBLE_EQ(autotune_warp_fill(1, 33, 32, 2048), 2.0 / 64) << "a partial warp counts whole";
  EXPECT_DOUBLE_EQ(autotune_warp_fill(16, 256, 32, 1536), 1.0) << "capped at 1";
  EXPECT_EQ(autotune_grid_blocks(4, 68, 3), 816);
  EXPECT_EQ(autotune_grid_blocks(1024, 1048576, 4), 1024LL * 1048576)
      << "beyond 2^31 - 1: no oversubscription";
  EXPECT_EQ(autotune_grid_blocks(1, 2147483647, 1), 2147483647);
}

TEST(AutotuneScoring, HashrateFirstThenWarpFillThenSmallerBlocks) {
  struct row {
    double rate_c, fill_c;
    int tpb_c;
    double rate_b, fill_b;
    int tpb_b;
    bool datacentre_fast;
    bool c_wins;
  };
  const row rows[] = {
      {102, 0.5, 256, 100, 0.5, 128, false, true},      // more than 1 % faster
      {100.9, 0.9, 64, 100, 0.5, 128, false, true},     // within 1 %: fuller warps
      {98, 0.9, 64, 100, 0.5, 128, false, false},       // 2 % slower: fill does not matter
      {100.5, 0.53, 64, 100, 0.5, 128, false, true},    // within 1 % and 0.05: smaller block
      {100.5, 0.53, 256, 100, 0.5, 128, false, false},  // ... a larger block does not win
      {100, 0.44, 64, 100, 0.5, 128, false, false},     // fill more than 0.05 lower
      {100, 0.5, 128, 100, 0.5, 128, false, false},     // an equal candidate keeps the best
      // Fast search on a data-centre GPU: a bonus for larger blocks and larger blocks win ties.
      {100.5, 0.5, 256, 100, 0.5, 128, true, true},
      {100.5, 0.5, 64, 100, 0.5, 128, true, false},
      // 99 x (1 + 448/64 x 0.004) = 101.77 > 101: the bonus decides.
      {99, 0.5, 576, 100, 0.5, 128, true, true},
      {99, 0.5, 576, 100, 0.5, 128, false, false},
  };
  for (const row& r : rows) {
    autotune_candidate c, b;
    c.hashrate = r.rate_c, c.warp_fill = r.fill_c, c.threads_per_block = r.tpb_c;
    b.hashrate = r.rate_b, b.warp_fill = r.fill_b, b.threads_per_block = r.tpb_b;
    EXPECT_EQ(autotune_better(c, b, r.datacentre_fast), r.c_wins)
        << r.rate_c << "/" << r.fill_c << "/" << r.tpb_c << " vs " << r.rate_b << "/" << r.fill_b
        << "/" << r.tpb_b << (r.datacentre_fast ? " dc" : "");
  }
}

TEST(AutotuneFullSearch, CountsAndVisitsEveryConfigurationInOrder) {
  scripted_device dev;
  const autotune_outcome out = autotune_full_search(card(), dev.probe(), 0, 0);
  EXPECT_EQ(out.configurations, 32 * 8 * 4);
  EXPECT_EQ(out.tested, 1024u);
  ASSERT_EQ(dev.calls.size(), 1024u * 4) << "a calibration and three timed launches each";
  // The first candidate: 32 threads, 1 block per SM, no oversubscription; calibrated with at least
  // 10,000 hashes (10 ms at 1 MH/s gives a multiplier of 14).
  EXPECT_EQ(dev.calls[0].blocks, 10);
  EXPECT_EQ(dev.calls[0].threads_per_block, 32);
  EXPECT_EQ(dev.calls[0].hashes, 10000u);
  for (int i = 1; i <= 3; i++) EXPECT_EQ(dev.calls[i].hashes, 140000u);
  // Oversubscription 2 of the same, then the last: 1024 threads, 8 blocks per SM, 4x.
  EXPECT_EQ(dev.calls[4].blocks, 20);
  EXPECT_EQ(dev.calls.back().threads_per_block, 1024);
  EXPECT_EQ(dev.calls.back().blocks, 8 * 10 * 4);
  // Progress in steps of at least 5 points, below 100.
  ASSERT_FALSE(dev.progress.empty());
  int last = 0;
  for (const auto& [percent, remaining] : dev.progress) {
    EXPECT_GE(percent, last + 5);
    EXPECT_LE(percent, 99);
    EXPECT_GE(remaining, 0);
    last = percent;
  }
}

TEST(AutotuneFullSearch, OccupancyBelowOneCountsAsOne) {
  scripted_device dev;
  dev.occupancy = [](int t) { return t == 64 ? -1 : 0; };
  autotune_device d = card();
  d.max_threads_per_block = 128;
  EXPECT_EQ(autotune_full_search(d, dev.probe(), 0, 0).configurations, 4 * 4);
}

TEST(AutotuneFullSearch, FindsTheFastestGeometry) {
  scripted_device dev;
  // Rate peaks at 192 threads and 6 blocks per SM x 2; everything else is at least 3 % slower.
  dev.rate = [](int t, int64_t blocks) {
    return 1e8 * (t == 192 && blocks == 6 * 10 * 2 ? 1.0 : 0.97 - std::abs(t - 192) * 1e-5);
  };
  const autotune_outcome out = autotune_full_search(card(), dev.probe(), 0, 0);
  ASSERT_TRUE(out.found);
  EXPECT_EQ(out.best.threads_per_block, 192);
  EXPECT_EQ(out.best.blocks_per_sm, 6);
  EXPECT_EQ(out.best.oversubscription, 2);
  EXPECT_EQ(out.best.blocks, 120);
  EXPECT_NEAR(out.best.hashrate, 1e8, 1);
  const autotune_result r = autotune_result_from(out.best);
  EXPECT_EQ(r.threads_per_block, 192);
  EXPECT_EQ(r.num_blocks, 120);
  EXPECT_EQ(r.batch_size, static_cast<int32_t>(out.best.batch));
  EXPECT_EQ(r.stddev_time, 0);
  EXPECT_DOUBLE_EQ(r.warp_fill, 6 * 6 / 64.0);
}

TEST(AutotuneFullSearch, EqualRatesGoToFullerWarpsThenSmallerBlocks) {
  scripted_device dev;
  dev.occupancy = [](int t) { return std::max(1, 1024 / t); };  // at most 1024 resident threads
  const autotune_outcome out = autotune_full_search(card(), dev.probe(), 0, 0);
  // Every geometry is as fast: the best moves only to a warp fill more than 0.05 higher, so from
  // 1 block of 32 threads it climbs in steps of 4 blocks to 29 (0.453); the fullest (0.5) is within
  // 0.05 of that, and larger blocks lose the tie.
  EXPECT_EQ(out.best.threads_per_block, 32);
  EXPECT_EQ(out.best.blocks_per_sm, 29);
  EXPECT_EQ(out.best.oversubscription, 1);
}

TEST(AutotuneFullSearch, FailedLaunchesDropTheirCandidateOnly) {
  scripted_device dev;
  dev.fails = [](int t, int64_t blocks, size_t) { return t == 64; };  // every launch at 64 threads
  dev.occupancy = [](int) { return 2; };
  autotune_device d = card();
  d.max_threads_per_block = 96;
  const autotune_outcome out = autotune_full_search(d, dev.probe(), 0, 0);
  EXPECT_EQ(out.configurations, 3 * 2 * 4);
  EXPECT_EQ(out.tested, 16u) << "32 and 96 threads";
  const size_t at_64 = std::count_if(dev.calls.begin(), dev.calls.end(),
                                     [](auto& c) { return c.threads_per_block == 64; });
  EXPECT_EQ(at_64, 8u) << "a failed calibration ends the candidate: no timed launches";
  for (const autotune_candidate& c : dev.candidates) EXPECT_NE(c.threads_per_block, 64);

  // One of the three timed launches fails: the candidate is dropped too.
  scripted_device second;
  second.fails = [](int, int64_t, size_t call) { return call % 4 == 3; };
  EXPECT_FALSE(autotune_full_search(d, second.probe(), 0, 0).found);
}

TEST(AutotuneFullSearch, BudgetStopsTheSearchAndKeepsTheBestSoFar) {
  scripted_device dev;
  dev.rate = [](int t, int64_t) {
    return 1e5 * t;
  };  // bigger blocks are faster: a full run ends at 1024
  // Each candidate at 32 threads costs about 0.43 s of device time: a 1-second budget allows three.
  const autotune_outcome out = autotune_full_search(card(), dev.probe(), 1.0, 0);
  ASSERT_TRUE(out.found);
  EXPECT_LE(out.tested, 4u);
  EXPECT_EQ(out.best.threads_per_block, 32);
  EXPECT_LT(dev.calls.size(), 20u);

  scripted_device late;
  late.clock = 5;  // the budget is already spent
  EXPECT_FALSE(autotune_full_search(card(), late.probe(), 1.0, 0).found);
  EXPECT_TRUE(late.calls.empty());
}

TEST(AutotuneFullSearch, NoBlockSizesWhenTheWarpExceedsTheLimit) {
  autotune_device d = card();
  d.warp_size = 64;
  d.max_threads_per_block = 32;
  EXPECT_TRUE(autotune_full_block_sizes(d).empty());
  scripted_device dev;
  EXPECT_FALSE(autotune_full_search(d, dev.probe(), 0, 0).found);
}

// (threads per block, blocks per SM) pairs the fast search measured.
std::vector<std::pair<int, int>> measured(const scripted_device& dev) {
  std::vector<std::pair<int, int>> out;
  for (const autotune_candidate& c : dev.candidates)
    out.emplace_back(c.threads_per_block, c.blocks_per_sm);
  return out;
}

TEST(AutotuneFastSearch, BaseListTwoLaunchesAndTheSecondPassForLowWarpFill) {
  scripted_device dev;
  dev.occupancy = [](int) { return 16; };
  dev.rate = [](int t, int64_t) { return t == 96 ? 2e6 : 1e6; };
  autotune_device d = card(68);
  d.max_threads_per_sm = 1536;
  const autotune_outcome out = autotune_fast_search(d, dev.probe(), 0, 0);
  const auto pairs = measured(dev);
  // 64 threads: two warps, mid = min(21 / 2, 16) = 10: blocks per SM 1, 10 and 16.
  ASSERT_GE(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], std::make_pair(64, 1));
  EXPECT_EQ(pairs[1], std::make_pair(64, 10));
  EXPECT_EQ(pairs[2], std::make_pair(64, 16));
  // Fewer than 100 SMs: oversubscription 2 and two timed launches after the calibration.
  EXPECT_EQ(dev.calls[0].blocks, 68 * 2);
  EXPECT_EQ(dev.calls.size(), out.tested * 3);
  // The best of pass 1 (96 threads, 16 blocks: warp fill 1) is not below 0.35 but the rates spread
  // 50 %: pass 2 runs the extended list (192, 256, 320), adding the midpoint between mid and the
  // occupancy: 192 threads (6 warps) has mid 4, so (16 + 4 + 1) / 2 = 10, in pass 2 only.
  EXPECT_EQ(out.best.threads_per_block, 96);
  std::set<int> sizes;
  for (const auto& [t, b] : pairs) sizes.insert(t);
  EXPECT_EQ(sizes,
            (std::set<int>{64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 256, 320}));
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), std::make_pair(192, 10)), 1);
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), std::make_pair(192, 4)), 2) << "once a pass";
}

TEST(AutotuneFastSearch, NoSecondPassWhenPassOneIsEvenAndFull) {
  scripted_device dev;
  dev.occupancy = [](int t) { return std::min(16, 1536 / t); };
  autotune_device d = card(68);
  d.max_threads_per_sm = 1536;
  const autotune_outcome out = autotune_fast_search(d, dev.probe(), 0, 0);
  EXPECT_GE(out.best.warp_fill, 0.35);
  for (const auto& [t, b] : measured(dev)) EXPECT_LE(t, 256) << "no second pass";
}

TEST(AutotuneFastSearch, DataCentreOrderLaunchesAndPreferences) {
  scripted_device dev;
  dev.occupancy = [](int t) { return std::min(32, 2048 / t); };
  autotune_device d = card(132);
  d.datacentre = true;
  const autotune_outcome out = autotune_fast_search(d, dev.probe(), 0, 0);
  const auto pairs = measured(dev);
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs[0].first, 256) << "descending base list";
  // 256 threads: 8 warps, mid = min(27 / 8, 8) = 3: 1, 3, then every value to 8.
  for (int b : {1, 3, 4, 5, 6, 7, 8})
    EXPECT_EQ(std::count(pairs.begin(), pairs.end(), std::make_pair(256, b)), 1) << b;
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), std::make_pair(256, 2)), 0);
  // 100 SMs or more: oversubscription 3, three timed launches.
  EXPECT_EQ(dev.calls[0].blocks, 132 * 3);
  EXPECT_EQ(dev.calls.size(), out.tested * 4);
  // Equal rates: the larger block wins the tie-break.
  EXPECT_EQ(out.best.threads_per_block, 256);
}

TEST(AutotuneFastSearch, MedianOfTwoIsTheLargerTime) {
  scripted_device dev;
  dev.occupancy = [](int) { return 1; };
  // Calibration and the first timed launch at 1 MH/s, the second at 0.5 MH/s.
  dev.rate = [&dev](int, int64_t) { return dev.calls.size() % 3 == 0 ? 0.5e6 : 1e6; };
  autotune_device d = card(1);
  d.max_threads_per_block = 64;
  const autotune_outcome out = autotune_fast_search(d, dev.probe(), 0, 0);
  ASSERT_TRUE(out.found);
  const double batch = static_cast<double>(out.best.batch);
  EXPECT_DOUBLE_EQ(out.best.median_time, batch / 0.5e6);
  EXPECT_NEAR(out.best.hashrate, 2 * batch / (batch / 1e6 + batch / 0.5e6), 1e-6);
}

TEST(AutotuneFallback, OneRowOfOccupancyLimitedBlocks) {
  const autotune_result r = autotune_fallback(68, 8);
  EXPECT_EQ(r.threads_per_block, 128);
  EXPECT_EQ(r.num_blocks, 544);
  EXPECT_EQ(r.batch_size, 10000);
  EXPECT_EQ(autotune_fallback(68, 0).num_blocks, 68) << "an occupancy of 0 counts as 1";
}

}  // namespace
