// GPU mining end to end on the fake driver: real vek_gpu / vek_xpu processes load our fake
// libcuda.so.1 and libnvidia-ml.so.1, run the real kernel images' host bodies, and mine against
// the local test pool, which validates every share with its own hash.
#include <set>

#include "api_client.h"
#include "test_mining_support.h"

namespace {

using namespace mining_test;

const std::string fake_driver_dir = std::string(VEK_BINARY_DIR) + "/fake_driver";

// The environment of a miner on fake GPUs (devices as VEK_FAKE_GPUS describes them).
std::vector<std::string> fake_gpu_env(const std::string& gpus, std::vector<std::string> extra = {}) {
  extra.push_back("LD_LIBRARY_PATH=" + fake_driver_dir);
  extra.push_back("VEK_FAKE_GPUS=" + gpus);
  extra.push_back("VEK_CUBIN_DIR=" + std::string(VEK_BINARY_DIR) + "/fatbins");
  return extra;
}

// n default cards with 2 multiprocessors each: the default geometry (4 blocks of 256 threads a
// multiprocessor) then makes launches a fake card, hashing on one CPU thread, finishes quickly even
// under the sanitizers.
std::string small_cards(int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += (i ? "|" : "") + std::string("sms=2");
  return out;
}

bool images_built() {
  return access((std::string(VEK_BINARY_DIR) + "/fatbins/vek_gpu_sm86.cubin").c_str(), R_OK) == 0;
}

bool start_gpu_miner(child_process& miner, const std::string& program, const std::vector<std::string>& extra,
                     const std::vector<std::string>& env) {
  std::vector<std::string> args = {"-u", "hoosattest:qtestwallet.rig", "-p", "x", "--api-bind", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return miner.start(vek_test::binary_path(program), args, vek_test::env_options(env));
}

// Nonces of the "found" lines of one kind ("[GPU n] Solution found! Nonce=N" or "[CPU Thread n]
// found solution with nonce N").
std::set<std::string> found_nonces(const child_process& miner, const std::string& pattern) {
  const std::regex line(pattern);
  std::set<std::string> out;
  for (const std::string& text : miner.lines()) {
    std::smatch m;
    const std::string plain = vek_test::strip_ansi(text);
    if (std::regex_search(plain, m, line)) out.insert(m[1]);
  }
  return out;
}

class GpuMining : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!images_built()) GTEST_SKIP() << "no kernel images in this build (nvcc not found)";
  }
};

TEST_F(GpuMining, FakeGpusMineSharesThePoolAccepts) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "2000"}));
  child_process miner;
  ASSERT_TRUE(start_gpu_miner(miner, "vek_gpu", {"-o", pool.url()}, fake_gpu_env(small_cards(2))));
  ASSERT_TRUE(wait_until([&] { return pool.accepted() >= 4; }, 60s)) << miner.plain_output();
  EXPECT_TRUE(miner.has_line("2 GPU miner control thread started")) << miner.plain_output();
  EXPECT_GE(miner_count(miner, "\\[GPU 0\\] Smoke test PASSED"), 1);
  EXPECT_GE(miner_count(miner, "\\[GPU 1\\] Smoke test PASSED"), 1);
  EXPECT_GE(miner_count(miner, "\\[GPU [01]\\] Solution found! Nonce="), 4);
  EXPECT_EQ(miner_count(miner, "CPU Thread|fails CPU validation"), 0) << "vek_gpu runs no CPU scan";
  EXPECT_EQ(pool.count("\"event\":\"share\".*\"verdict\":\"(low|bad|stale|invalid|duplicate)"), 0);
}

// A consumer card (8.6: no full-rate FP64) loads its capability's image, which chains the plain
// path on integer units, and the shares it finds pass the pool's own hash.
TEST_F(GpuMining, ConsumerCardMinesWithTheIntegerChainImage) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "2000"}));
  child_process miner;
  ASSERT_TRUE(start_gpu_miner(miner, "vek_gpu", {"-o", pool.url(), "--debug"},
                              fake_gpu_env("1:cc=8.6;sms=2")));
  ASSERT_TRUE(wait_until([&] { return pool.accepted() >= 3; }, 60s)) << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "\\[GPU 0\\] Loading cubin: .*/vek_gpu_sm86\\.cubin"), 1)
      << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "\\[GPU 0\\] Kernel plain path: integer units \\(exact double emulation\\)"), 1)
      << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "fails CPU validation"), 0);
  EXPECT_EQ(pool.count("\"event\":\"share\".*\"verdict\":\"(low|bad|stale|invalid|duplicate)"), 0);
}

// --time-limit ends a run whose miner threads are all GPU threads; the benchmark counts the GPUs'
// hashes.
TEST_F(GpuMining, BenchmarkWithTimeLimitEndsAndReportsTheGpuRate) {
  child_process miner;
  ASSERT_TRUE(miner.start(vek_test::binary_path("vek_gpu"),
                          {"--benchmark", "-u", "hoosat:any", "--time-limit", "4", "--api-bind", "0"},
                          vek_test::env_options(fake_gpu_env(small_cards(1)))));
  ASSERT_TRUE(miner.wait_exit(60000ms)) << miner.plain_output();
  EXPECT_EQ(miner.exit_code(), 0) << miner.plain_output();
  const std::regex rate("Benchmark: ([0-9.]+) ([kMG]?)H/s");
  std::smatch m;
  const std::string out = miner.plain_output();
  ASSERT_TRUE(std::regex_search(out, m, rate)) << out;
  EXPECT_GT(std::stod(m[1]), 0.0) << out;
}

TEST_F(GpuMining, ListGpuShowsTheFakeDevicesAndExits102) {
  child_process lister;
  ASSERT_TRUE(start_gpu_miner(lister, "vek_gpu", {"--list-gpu"}, fake_gpu_env("2")));
  ASSERT_TRUE(lister.wait_exit(20000ms));
  EXPECT_EQ(lister.exit_code(), 102) << lister.plain_output();
  EXPECT_EQ(miner_count(lister, "GPU [01]: .*\\(Compute 8\\.6, 10240 MB global mem, 68 SMs, 1/64 FP64 capability\\)"), 2)
      << lister.plain_output();
}

// A selected card with strong double precision (1/2 of single) raises the fee once; an unselected
// one does not count. The increase is announced only when the build charges a fee for the coin
// mined: a listing mines no coin, a run without a fee address charges none.
TEST_F(GpuMining, StrongFp64CardRaisesTheFeeOnce) {
  const std::string cards = "fp64=2;sms=2|fp64=2;sms=2|fp64=2;sms=2";
  const std::vector<std::string> run = {"--benchmark", "-u", "hoosat:any", "--gpu-id", "0,1",
                                        "-t", "1", "--time-limit", "1"};
  struct case_row {
    const char* name;
    std::vector<std::string> args;
    bool fee_address;
    int announced;
  };
  const case_row rows[] = {
      {"listing", {"--gpu-id", "0,1", "--list-gpu"}, true, 0},
      {"run with a fee address", run, true, 1},
      {"run without a fee address", run, false, 0},
  };
  for (const case_row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env;
    if (row.fee_address) env.push_back("VEK_FEE_ADDRESS_HOOSAT=hoosat:qfeeaddresstest");
    child_process miner;
    ASSERT_TRUE(start_gpu_miner(miner, "vek_xpu", row.args, fake_gpu_env(cards, env)));
    ASSERT_TRUE(miner.wait_exit(30000ms)) << miner.plain_output();
    EXPECT_EQ(miner_count(miner, "This card has GREAT FP64 performance, expect good hashrate :\\)"), 2)
        << miner.plain_output();
    EXPECT_EQ(miner_count(miner, "DevFee increase to 5\\.0% for GPU only - CPUs 1\\.5% nonce mode"),
              row.announced)
        << miner.plain_output();
    EXPECT_EQ(miner_count(miner, "\\(Unused\\)  GPU 2: "), 1) << miner.plain_output();
  }
}

TEST(GpuMiningNoDriver, VekGpuWithoutADriverEndsWithNoDevices) {
  child_process miner;
  const std::string empty_dir = std::string(VEK_BINARY_DIR) + "/fake_driver/none";
  ASSERT_TRUE(start_gpu_miner(miner, "vek_gpu", {"-o", "stratum+tcp://127.0.0.1:9"},
                              {"LD_LIBRARY_PATH=" + empty_dir}));
  ASSERT_TRUE(miner.wait_exit(20000ms));
  EXPECT_EQ(miner.exit_code(), 1);
  EXPECT_GE(miner_count(miner, "No CUDA devices found!"), 1) << miner.plain_output();
  EXPECT_GE(miner_count(miner, "libcuda\\.so\\.1"), 1) << "the reason names the missing library\n" << miner.plain_output();
}

TEST_F(GpuMining, XpuGpuAndCpuThreadsFindDifferentNonces) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "3000"}));
  child_process miner;
  ASSERT_TRUE(start_gpu_miner(miner, "vek_xpu", {"-o", pool.url(), "--gpu-cpu-threads", "1", "--allow-double-solve"},
                              fake_gpu_env(small_cards(1))));
  auto gpu = [&] { return found_nonces(miner, "\\[GPU 0\\] Solution found! Nonce=([0-9]+)"); };
  auto cpu = [&] { return found_nonces(miner, "\\[CPU Thread 1\\] found solution with nonce ([0-9]+)"); };
  ASSERT_TRUE(wait_until([&] { return gpu().size() >= 3 && cpu().size() >= 3; }, 60s)) << miner.plain_output();
  for (const std::string& nonce : gpu()) EXPECT_EQ(cpu().count(nonce), 0u) << nonce;
  EXPECT_EQ(pool.count("\"verdict\":\"duplicate\""), 0);
  EXPECT_TRUE(miner.has_line("1 GPU threads \\+ 1 CPU threads started")) << miner.plain_output();
}

// Every reported digest is corrupted: the CPU recomputes it, refuses it, and nothing is sent.
TEST_F(GpuMining, CorruptedDigestsFailCpuValidationAndAreNotSubmitted) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "2000"}));
  child_process miner;
  ASSERT_TRUE(start_gpu_miner(miner, "vek_gpu", {"-o", pool.url()}, fake_gpu_env("sms=2;fault=bad_digest")));
  ASSERT_TRUE(wait_until([&] { return miner_count(miner, "\\[GPU 0\\] hash fails CPU validation! Nonce=[0-9]+") >= 3; }, 60s))
      << miner.plain_output();
  EXPECT_EQ(pool.count("mining\\.submit"), 0);
  EXPECT_EQ(miner_count(miner, "ACCEPTED|REJECTED"), 0);
}

// A card that hangs in the smoke test is killed after 10 s and parked; the other card mines.
TEST_F(GpuMining, HangingSmokeTestParksThatGpuOnly) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "2000"}));
  child_process miner;
  ASSERT_TRUE(start_gpu_miner(miner, "vek_gpu", {"-o", pool.url(), "--allow-double-solve"},
                              fake_gpu_env("sms=2|sms=2;fault=smoke_hang")));
  ASSERT_TRUE(miner.wait_for_line("\\[GPU 1\\] Smoke test kernel HUNG \\(timeout 10 sec\\), killing and disabling this GPU\\.", 30000ms))
      << miner.plain_output();
  ASSERT_TRUE(miner.wait_for_line("\\[GPU 1\\] fails torture test\\. CHECK OVERCLOCKING AND POWER SUPPLY\\. Disabling mining on it", 5000ms))
      << miner.plain_output();
  const int before = pool.accepted();
  ASSERT_TRUE(wait_until([&] { return pool.accepted() >= before + 2; }, 60s)) << miner.plain_output();
  EXPECT_GE(miner_count(miner, "\\[GPU 0\\] Solution found!"), 2);
  EXPECT_EQ(miner_count(miner, "\\[GPU 1\\] Solution found!"), 0);
  EXPECT_TRUE(miner.running());
}

// A launch error disables that card for the rest of the run; the other keeps mining.
TEST_F(GpuMining, LaunchErrorDisablesOneGpu) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "2000"}));
  child_process miner;
  ASSERT_TRUE(start_gpu_miner(miner, "vek_gpu", {"-o", pool.url(), "--allow-double-solve"},
                              fake_gpu_env("sms=2|sms=2;fault=launch_fail@3")));
  ASSERT_TRUE(miner.wait_for_line("\\[GPU 1\\] scan_launch\\.cpp:[0-9]+ - cuLaunchKernel in main loop - Error: ", 60000ms))
      << miner.plain_output();
  // The loop ends; the thread starts over and parks at the disabled flag.
  ASSERT_TRUE(miner.wait_for_line("\\[GPU 1\\] This GPU was previously disabled due to errors", 30000ms))
      << miner.plain_output();
  const int gpu1_finds = miner_count(miner, "\\[GPU 1\\] Solution found!");
  const int before = pool.accepted();
  ASSERT_TRUE(wait_until([&] { return pool.accepted() >= before + 2; }, 60s)) << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "\\[GPU 1\\] Solution found!"), gpu1_finds) << "a disabled GPU mines no more";
  EXPECT_TRUE(miner.running());
}

// PEPEPOW on a GPU: the thread's own extranonce2 header, shares the pool validates with its own
// hash.
TEST_F(GpuMining, PepepowSharesFromTheGpuPassThePoolsValidation) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--dialect", "pepepow", "--difficulty", "0.05", "--job-interval-ms", "2000"}));
  child_process miner;
  ASSERT_TRUE(miner.start(vek_test::binary_path("vek_gpu"),
                          {"-o", pool.url(), "--pepepow", "-u", "PTestWallet.rig", "-p", "x", "--api-bind", "0"},
                          // Small launches: a fake card hashes on one CPU thread, and a PEPEPOW share
                          // must reach the pool before the job it came from is replaced.
                          vek_test::env_options(fake_gpu_env("1", {"VEK_FORCE_TPB=32", "VEK_FORCE_BLOCKS=4"}))));
  ASSERT_TRUE(wait_until([&] { return pool.accepted() >= 2; }, 60s)) << miner.plain_output();
  EXPECT_GE(miner_count(miner, "\\[GPU 0\\] PEPEW job .* solution found! nonce=[0-9]+ xnonce2=[0-9]+ hash=[0-9a-f]{64}"), 2);
  EXPECT_GE(miner_count(miner, "\\[GPU 0\\] PEPEW: assigned intitial unique xnonce2="), 1);
  EXPECT_EQ(pool.count("\"event\":\"share\".*\"verdict\":\"(low|bad|stale|invalid)"), 0);
  EXPECT_EQ(miner_count(miner, "fails CPU validation|CPU Thread"), 0);
}

// --gpu-id picks the second card: every message names device 1, and the API's one GPU record
// carries its rate and solutions.
TEST_F(GpuMining, SelectedSecondCardIsReportedAsItself) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "2000"}));
  const int api_port = vek_test::free_loopback_port();
  child_process miner;
  ASSERT_TRUE(miner.start(vek_test::binary_path("vek_gpu"),
                          {"-o", pool.url(), "-u", "hoosattest:qtestwallet.rig", "-p", "x", "--gpu-id", "1",
                           "--api-bind", "127.0.0.1:" + std::to_string(api_port)},
                          vek_test::env_options(fake_gpu_env(small_cards(2)))));
  ASSERT_TRUE(wait_until([&] { return pool.accepted() >= 2; }, 60s)) << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "\\[GPU 0\\]"), 0) << miner.plain_output();
  EXPECT_GE(miner_count(miner, "\\[GPU 1\\] Smoke test PASSED"), 1);
  const std::string gpus = vek_test::ask_when_up(api_port, "gpus");
  const std::regex record("^GPU=0;KHS=([0-9.]+);SOLV=([0-9]+);ACC=([0-9]+);");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(gpus, m, record)) << gpus;
  EXPECT_GT(std::stod(m[1]), 0.0) << gpus;
  EXPECT_GE(std::stoi(m[2]), 1) << gpus;
  EXPECT_EQ(std::count(gpus.begin(), gpus.end(), '|'), 1) << gpus;
}

}  // namespace
