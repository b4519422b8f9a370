// The real program's start-up summary block and banner: what they claim matches the build's fee
// settings (none, or a Hoosat payout address given through the environment).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_harness.h"
#include "test_pool.h"

using namespace vek_test;

namespace {

struct summary_case {
  const char* name;
  std::vector<std::string> env;  // besides the pool URL of the fee
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(StartupSummaryProgram, BannerAndSummarySayWhatThisBuildDoes) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "400"}));
  const std::string pool_line =
      " \\* POOL  stratum\\+tcp://127\\.0\\.0\\.1:" + std::to_string(pool.port()) + ", no backup$";
  const summary_case cases[] = {
      {"no fee address",
       {"VEK_FEE_ADDRESS_HOOSAT=", "VEK_FEE_ADDRESS_XELIS="},
       {"Built for X64 without a DevFee$", "Start-up summary:$",
        " \\* CPU   1 thread, hoohashv110 on the [a-z0-9]+, [0-9]+ lanes? path; CPU has .*AVX2",
        " \\* GPU   disabled \\(CPU build; the names vek_gpu and vek_xpu mine on GPUs\\)$",
        pool_line, " \\* TLS   not used \\(no stratum\\+tcps:// or wss:// connection\\)$",
        " \\* FEE   none \\(this build has no developer fee address for Hoosat\\)$",
        " \\* API   disabled \\(port 0\\)$"},
       {"1\\.5% DevFee", "DevFee runtime user", "DevFee Mode"}},
      {"hoosat fee address",
       {"VEK_FEE_ADDRESS_HOOSAT=hoosat:qfeesummary", "VEK_FEE_ADDRESS_XELIS="},
       {"Built for X64 with a 1\\.5% DevFee Hoohash / no DevFee XelisV3$",
        "DevFee runtime user: hoosat:qfeesummary\\.rig1_DF$",
        " \\* FEE   1\\.5 % of nonce attempts \\(nonce split on the CPU threads\\)$", pool_line},
       {"without a DevFee", "DevFee runtime user: \\."}},
  };
  for (const summary_case& c : cases) {
    std::vector<std::string> env = c.env;
    env.insert(env.end(),
               {"VEK_FEE_URL_HOOSAT=" + pool.url(), "VEK_FEE_LIST_URL=", "VEK_DNS_FALLBACK="});
    child_process miner;
    ASSERT_TRUE(miner.start(
        binary_path("vek_cpu"),
        {"-o", pool.url(), "-u", "hoosat:qusersummary.rig1", "-p", "x", "-t", "1", "-b", "0"},
        env_options(env)))
        << c.name;
    ASSERT_TRUE(miner.wait_for_line(" \\* API ", milliseconds(15000))) << c.name << miner.output();
    for (const std::string& pattern : c.present)
      EXPECT_TRUE(miner.has_line(pattern)) << c.name << ": " << pattern;
    for (const std::string& pattern : c.absent)
      EXPECT_FALSE(miner.has_line(pattern)) << c.name << ": " << pattern;
  }
}

}  // namespace
