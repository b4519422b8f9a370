// The autotuner end to end: real vek_gpu processes on the fake driver, whose timing launches take
// a modelled time from their geometry, mining against the local test pool. The search must find
// the model's optimum from the times the driver's events report, cache it beside the program, load
// it on the next start, ignore it with --reset-autotune and leave it alone with --old-autotuner.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "test_mining_support.h"

namespace {

using namespace mining_test;

// The program's folder: the cache files live there.
const std::string program_dir = VEK_BINARY_DIR;

// A card of 2 SMs whose throughput peaks at 24 resident warps per SM (fewer leave latency
// unhidden, more thrash): with the Hoohash kernel's 64 registers a thread, the first geometry to
// reach 24 warps with the fullest warp fill is 64 threads x 12 blocks per SM, and nothing larger
// wins the tie, so the optimum is 64 threads x 24 blocks at the card's full 100 MH/s
// (10 ns a hash).
std::string model_card(const std::string& name) {
  return "name=" + name + ";sms=2;ns_per_hash=10;sat_warps=24;thrash_pct=30";
}

// One card name (and so one cache file) per test and process, removed at the end.
class GpuAutotune : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access((program_dir + "/fatbins/vek_gpu_sm86.cubin").c_str(), R_OK) != 0)
      GTEST_SKIP() << "no kernel images in this build (nvcc not found)";
    name_ =
        "AT " +
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 40) +
        " " + std::to_string(getpid());
    std::string file;
    for (char c : name_) file.push_back(isalnum(static_cast<unsigned char>(c)) ? c : '_');
    cache_ = program_dir + "/.vek_autotune_" + file + "_sm86_sms2_dev0.txt";
    std::remove(cache_.c_str());
  }
  void TearDown() override {
    if (!cache_.empty()) std::remove(cache_.c_str());
  }

  bool start(child_process& miner, const test_pool& pool, std::vector<std::string> extra = {},
             const std::string& gpus = "") {
    std::vector<std::string> args = {"-o", pool.url(), "-u",         "hoosattest:qtestwallet.rig",
                                     "-p", "x",        "--api-bind", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return miner.start(
        vek_test::binary_path("vek_gpu"), args,
        vek_test::env_options({"LD_LIBRARY_PATH=" + program_dir + "/fake_driver",
                               "VEK_FAKE_GPUS=" + (gpus.empty() ? model_card(name_) : gpus),
                               "VEK_CUBIN_DIR=" + program_dir + "/fatbins"}));
  }

  std::string cache_text() const {
    std::ifstream in(cache_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void plant_cache(const std::string& text) const {
    std::ofstream(cache_, std::ios::binary) << text;
  }

  std::string name_;
  std::string cache_;
};

TEST_F(GpuAutotune, FindsTheModelledOptimumCachesItAndTheNextStartLoadsIt) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "2000"}));
  {
    child_process miner;
    ASSERT_TRUE(start(miner, pool));
    const auto tuned = miner.wait_for_line(
        "\\[GPU 0\\] Autotuned: tpb=([0-9]+) blocks=([0-9]+) batch=[0-9]+ hash=([0-9.]+) MH/s "
        "warp=0\\.500 \\(tested=412 in",
        60000ms);
    ASSERT_TRUE(tuned) << miner.plain_output();
    std::smatch m;
    const std::string line = vek_test::strip_ansi(*tuned);
    ASSERT_TRUE(std::regex_search(
        line, m, std::regex("tpb=([0-9]+) blocks=([0-9]+) .*hash=([0-9.]+) MH/s")));
    EXPECT_EQ(m[1], "64");
    EXPECT_EQ(m[2], "24");
    // The rate is the model's (the event times), not the host's: the launches took microseconds.
    EXPECT_NEAR(std::stod(m[3]), 99.9, 0.5);
    EXPECT_TRUE(
        miner.has_line("\\[GPU 0\\] Autotune will test 412 configurations \\(this may take 2-4 "
                       "minutes\\)\\.\\.\\."));
    // Mining goes on with the tuned geometry.
    ASSERT_TRUE(wait_until([&] { return pool.accepted() >= 2; }, 60s)) << miner.plain_output();
  }
  struct stat info;
  ASSERT_EQ(stat(cache_.c_str(), &info), 0) << cache_;
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  const std::string text = cache_text();
  EXPECT_EQ(text.substr(0, 48), "threads_per_block=64\nnum_blocks=24\nbatch_size=48") << text;
  EXPECT_NE(text.find("\nstddev_time=0\nwarp_fill=0.5\n"), std::string::npos) << text;

  child_process again;
  ASSERT_TRUE(start(again, pool));
  ASSERT_TRUE(again.wait_for_line(
      "\\[GPU 0\\] Loaded cached autotune: tpb=64 blocks=24 batch=48[0-9]+ hash=99\\.[0-9]{3} MH/s",
      60000ms))
      << again.plain_output();
  const int before = pool.accepted();
  ASSERT_TRUE(wait_until([&] { return pool.accepted() >= before + 1; }, 60s))
      << again.plain_output();
  EXPECT_EQ(miner_count(again, "Autotune will test|Autotuned:"), 0) << again.plain_output();
}

// A planted record is used as it stands; --reset-autotune searches again and replaces it; a
// damaged one (blocks and batch missing) is ignored and replaced.
TEST_F(GpuAutotune, ResetAutotuneIgnoresTheCacheAndDamagedFilesAreReplaced) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "2000"}));
  plant_cache("threads_per_block=32\nnum_blocks=6\nbatch_size=5000\nbest_hashrate=1e+06\n");
  {
    child_process miner;
    ASSERT_TRUE(start(miner, pool));
    ASSERT_TRUE(miner.wait_for_line(
        "\\[GPU 0\\] Loaded cached autotune: tpb=32 blocks=6 batch=5000 hash=1\\.000 MH/s",
        60000ms))
        << miner.plain_output();
  }
  {
    child_process miner;
    ASSERT_TRUE(start(miner, pool, {"--reset-autotune"}));
    ASSERT_TRUE(miner.wait_for_line("\\[GPU 0\\] Autotuned: tpb=64 blocks=24 ", 60000ms))
        << miner.plain_output();
    EXPECT_TRUE(miner.has_line("Will retune - please be patient"));
    EXPECT_EQ(miner_count(miner, "Loaded cached autotune"), 0);
    ASSERT_TRUE(wait_until(
        [&] { return cache_text().rfind("threads_per_block=64\nnum_blocks=24\n", 0) == 0; }, 10s))
        << cache_text();
  }

  plant_cache("threads_per_block=256\n");
  child_process miner;
  ASSERT_TRUE(start(miner, pool));
  ASSERT_TRUE(miner.wait_for_line("\\[GPU 0\\] Autotuned: tpb=64 blocks=24 ", 60000ms))
      << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "Loaded cached autotune"), 0);
  ASSERT_TRUE(wait_until([&] { return cache_text().rfind("threads_per_block=64\n", 0) == 0; }, 10s))
      << cache_text();
}

// The fast search runs its own short list, neither reads nor writes the cache, and mines.
TEST_F(GpuAutotune, OldAutotunerRunsTheFastSearchWithoutTheCache) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "2000"}));
  plant_cache("threads_per_block=32\nnum_blocks=6\nbatch_size=5000\n");
  child_process miner;
  ASSERT_TRUE(start(miner, pool, {"--old-autotuner"}));
  ASSERT_TRUE(
      miner.wait_for_line("\\[GPU 0\\] Autotune Results: tpb=[0-9]+ blocks=[0-9]+ batch=[0-9]+ "
                          "hash=[0-9.]+ MH/s warp=[0-9.]+ \\(tested=[0-9]+ dc=0\\)",
                          60000ms))
      << miner.plain_output();
  EXPECT_TRUE(miner.has_line("Fast Autotuning may reduce hashrate"));
  EXPECT_TRUE(miner.has_line("\\[GPU 0\\] GPU autotuning starts\\.\\.\\. please wait\\.\\.\\."));
  EXPECT_EQ(miner_count(miner, "Loaded cached autotune|Autotuned:|Autotune will test"), 0);
  ASSERT_TRUE(wait_until([&] { return pool.accepted() >= 1; }, 60s)) << miner.plain_output();
  EXPECT_EQ(cache_text(), "threads_per_block=32\nnum_blocks=6\nbatch_size=5000\n");
}

// Every launch fails: no candidate is valid, the fixed geometry is used and nothing is cached.
TEST_F(GpuAutotune, NoValidCandidateFallsBackAndCachesNothing) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "2000"}));
  child_process miner;
  // The first launch of the process (the smoke test runs in a child of its own) succeeds: the
  // first candidate's calibration; every later one fails.
  ASSERT_TRUE(start(miner, pool, {}, model_card(name_) + ";fault=launch_fail@2"));
  ASSERT_TRUE(
      miner.wait_for_line("\\[GPU 0\\] Autotune: fallback \\(no valid candidates\\)\\.", 60000ms))
      << miner.plain_output();
  // The mining launch with the fallback geometry fails too and disables the card.
  ASSERT_TRUE(miner.wait_for_line(
      "\\[GPU 0\\] scan_launch\\.cpp:[0-9]+ - cuLaunchKernel in main loop - Error: ", 30000ms))
      << miner.plain_output();
  EXPECT_NE(access(cache_.c_str(), F_OK), 0) << "no cache after a fallback";
}

}  // namespace
