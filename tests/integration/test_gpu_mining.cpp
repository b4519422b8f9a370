// GPU mining end to end on the fake driver: real vek_gpu / vek_xpu processes load our fake
// libcuda.so.1 and libnvidia-ml.so.1, run the real kernel images' host bodies, and mine against
// the local test pool, which validates every share with its own hash.
#include <set>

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
  ASSERT_TRUE(start_gpu_miner(miner, "vek_gpu", {"-o", pool.url()}, fake_gpu_env("2")));
  ASSERT_TRUE(wait_until([&] { return pool.accepted() >= 4; }, 60s)) << miner.plain_output();
  EXPECT_TRUE(miner.has_line("2 GPU miner control thread started")) << miner.plain_output();
  EXPECT_GE(miner_count(miner, "\\[GPU 0\\] Smoke test PASSED"), 1);
  EXPECT_GE(miner_count(miner, "\\[GPU 1\\] Smoke test PASSED"), 1);
  EXPECT_GE(miner_count(miner, "\\[GPU [01]\\] Solution found! Nonce="), 4);
  EXPECT_EQ(miner_count(miner, "CPU Thread|fails CPU validation"), 0) << "vek_gpu runs no CPU scan";
  EXPECT_EQ(pool.count("\"event\":\"share\".*\"verdict\":\"(low|bad|stale|invalid|duplicate)"), 0);
}

TEST_F(GpuMining, ListGpuShowsTheFakeDevicesAndExits102) {
  child_process lister;
  ASSERT_TRUE(start_gpu_miner(lister, "vek_gpu", {"--list-gpu"}, fake_gpu_env("2")));
  ASSERT_TRUE(lister.wait_exit(20000ms));
  EXPECT_EQ(lister.exit_code(), 102) << lister.plain_output();
  EXPECT_EQ(miner_count(lister, "GPU [01]: .*\\(Compute 8\\.6, 10240 MB global mem, 68 SMs, 1/64 FP64 capability\\)"), 2)
      << lister.plain_output();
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
                              fake_gpu_env("1")));
  auto gpu = [&] { return found_nonces(miner, "\\[GPU 0\\] Solution found! Nonce=([0-9]+)"); };
  auto cpu = [&] { return found_nonces(miner, "\\[CPU Thread 1\\] found solution with nonce ([0-9]+)"); };
  ASSERT_TRUE(wait_until([&] { return gpu().size() >= 3 && cpu().size() >= 3; }, 60s)) << miner.plain_output();
  for (const std::string& nonce : gpu()) EXPECT_EQ(cpu().count(nonce), 0u) << nonce;
  EXPECT_EQ(pool.count("\"verdict\":\"duplicate\""), 0);
  EXPECT_TRUE(miner.has_line("1 GPU threads \\+ 1 CPU threads started")) << miner.plain_output();
}

}  // namespace
