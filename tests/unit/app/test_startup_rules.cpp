// Start-up decisions as tables: program identity, coin from the user name, solo wallet, thread layout.
#include <gtest/gtest.h>

#include "core/banner.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "app/startup_rules.h"
#include "fee/fee_config.h"
#include "test_log_capture.h"

TEST(StartupRules, ProgramIdentityFromName) {
  struct row {
    const char* argv0;
    bool gpu, xpu;
  } rows[] = {
      {"vek_cpu", false, false},          {"/opt/miner/vek_gpu", true, false},
      {"./vek_xpu", true, true},          {"vek_gpu_v2", true, false},
      {"/vek_gpu/bin/vek_cpu", false, false}, {"vek_gp", false, false},
      {"", false, false},                 {nullptr, false, false},
  };
  for (const row& r : rows) {
    const program_identity id = identity_from_program_name(r.argv0);
    EXPECT_EQ(id.gpu_mode, r.gpu) << (r.argv0 ? r.argv0 : "null");
    EXPECT_EQ(id.xpu_mode, r.xpu) << (r.argv0 ? r.argv0 : "null");
  }
}

TEST(StartupRules, GpuNameSetsFeeModePortAndClearsClockRecords) {
  const miner_settings saved = settings;
  settings.gpu_clocks[11].core_offset = 0;
  apply_program_identity("/usr/bin/vek_xpu");
  EXPECT_TRUE(settings.gpu_mode && settings.xpu_mode && settings.fee_switch_mode);
  EXPECT_EQ(settings.api_port, 4049);
  for (const gpu_clock_record& r : settings.gpu_clocks) {
    EXPECT_EQ(r.enabled, 0);
    EXPECT_EQ(r.core_clock, -1);
    EXPECT_EQ(r.mem_clock, -1);
    EXPECT_EQ(r.core_offset, -1);
    EXPECT_EQ(r.fan_speed, -1);
  }
  settings = saved;
  runtime_modes_reset();
  apply_program_identity("vek_cpu");
  EXPECT_FALSE(settings.gpu_mode || settings.fee_switch_mode);
  EXPECT_EQ(settings.api_port, 4048);
  settings = saved;
  runtime_modes_reset();
}

TEST(StartupRules, BannerLinesByMode) {
  const miner_settings saved = settings;
  struct row {
    bool gpu, xpu;
    int cpu_lines, gpu_lines;
  } rows[] = {{false, false, 1, 0}, {true, false, 0, 1}, {true, true, 1, 1}};
  for (const row& r : rows) {
    settings.gpu_mode = r.gpu;
    settings.xpu_mode = r.xpu;
    stream_capture out(stdout);
    print_banner(true, true);
    const std::string text = out.text();
    auto count = [&](const std::string& needle) {
      int n = 0;
      for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
      return n;
    };
    EXPECT_EQ(count("A Fast AVX2 CPU Miner"), r.cpu_lines);
    EXPECT_EQ(count("A Fast CUDA GPU Miner"), r.gpu_lines);
    EXPECT_NE(text.find("\033[01;36m              **vek_gpu\033[01;33m 1.4.13\033[01;36m**\n"),
              std::string::npos);
    EXPECT_NE(text.find("1.5% DevFee Hoohash / 1.25% DevFee XelisV3\n\033[0m####"), std::string::npos);
    EXPECT_NE(text.find("#\n\n\033[0m####"), std::string::npos) << "an empty line between the rules";
  }
  settings = saved;
  runtime_modes_reset();
}

// The fee line claims a rate only for a coin the build has a payout address for.
TEST(StartupRules, BannerFeeLineSaysWhatTheBuildCharges) {
  struct row {
    bool hoosat, xelis;
    const char* text;
  } rows[] = {
      {true, true, "Built for X64 with a 1.5% DevFee Hoohash / 1.25% DevFee XelisV3"},
      {true, false, "Built for X64 with a 1.5% DevFee Hoohash / no DevFee XelisV3"},
      {false, true, "Built for X64 with no DevFee Hoohash / 1.25% DevFee XelisV3"},
      {false, false, "Built for X64 without a DevFee"},
  };
  for (const row& r : rows)
    EXPECT_EQ(banner_fee_line(r.hoosat, r.xelis), std::string("\033[01;36m              ") + r.text)
        << r.hoosat << r.xelis;
}

TEST(StartupRules, CoinFromUserName) {
  struct row {
    const char* user;
    user_coin coin;
  } rows[] = {
      {"xel:abc", user_coin::xelis},           {"xet:abc", user_coin::xelis_testnet},
      {"hoosat:qz", user_coin::hoosat},        {"hoosattest:qz", user_coin::hoosat_testnet},
      {"HOOSAT:qz", user_coin::unknown},       {"hoosat", user_coin::unknown},
      {"wallet.xel:", user_coin::unknown},     {"", user_coin::unknown},
  };
  for (const row& r : rows) EXPECT_EQ(coin_from_user_name(r.user), r.coin) << r.user;
}

TEST(StartupRules, CoinDecisionSetsFlags) {
  const miner_settings saved = settings;
  struct row {
    const char* user;
    bool vek, xel, testnet, fee_connected, selected;
  } rows[] = {
      {"hoosat:qz.rig", true, false, false, false, true},
      {"hoosattest:qz", true, false, true, true, true},
      {"xel:abc", false, true, false, false, true},
      {"xet:abc", false, true, true, false, true},
      {"bc1qwallet", false, false, false, false, false},
  };
  for (const row& r : rows) {
    settings = saved;
    runtime_modes_reset();
    modes.algo_index = algo_index_xelisv3;
    settings.user = r.user;
    fee_connected = 0;
    stream_capture out(stdout);
    decide_coin_from_user();
    const std::string text = out.text();
    EXPECT_EQ(settings.opt_vek, r.vek) << r.user;
    EXPECT_EQ(modes.xel_mode.load(), r.xel) << r.user;
    EXPECT_EQ(settings.testnet_mode, r.testnet) << r.user;
    EXPECT_EQ(fee_connected.load() != 0, r.fee_connected) << r.user;
    EXPECT_EQ(algo_selected(), r.selected) << r.user;
    EXPECT_EQ(modes.algo_index.load(), r.vek ? algo_index_hoohashv110 : algo_index_xelisv3) << r.user;
    // The fee identity is announced only when the build has a Hoosat payout address.
    EXPECT_EQ(text.find("DevFee runtime user: ") != std::string::npos,
              r.vek && !fee_settings().address_hoosat.empty())
        << text;
  }
  settings = saved;
  runtime_modes_reset();
  settings.pepepow_mode = true;
  EXPECT_TRUE(algo_selected()) << "--pepepow selects a coin without a prefix";
  settings = saved;
  runtime_modes_reset();
  fee_connected = 0;
}

TEST(StartupRules, SoloWalletSanitising) {
  struct row {
    const char* wallet_field;
    const char* user;
    bool changed;
    const char* wallet;
    const char* worker;
  } rows[] = {
      {"xel:abc", "xel:abc.rig1", true, "xel:abc", ""},
      {"", "xel:abc.r!g_1-x y", true, "xel:abc", "rg_1-xy"},
      {"", "xel:abc.", true, "xel:abc", ""},
      {"", "", false, "", ""},
      {"", "xel:abc.aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd", true, "xel:abc",
       "aaaaaaaaaabbbbbbbbbbccccccccccd"},
  };
  for (const row& r : rows) {
    const solo_wallet s = sanitize_solo_wallet(r.wallet_field, r.user);
    EXPECT_EQ(s.changed, r.changed) << r.user;
    EXPECT_EQ(s.wallet, r.wallet) << r.user;
    EXPECT_EQ(s.worker, r.worker) << r.user;
  }
  EXPECT_EQ(sanitize_solo_wallet("", "xel:" + std::string(300, 'a')).wallet.size(), 255u);
}

TEST(StartupRules, ThreadLayoutTable) {
  struct row {
    const char* what;
    thread_plan_input in;
    int threads, gpu_threads, cpu_threads;
    bool given, dynamic;
  };
  auto input = [](int t, int cpus) {
    thread_plan_input in;
    in.cpu_threads_option = t;
    in.cpus = cpus;
    return in;
  };
  std::vector<row> rows;
  rows.push_back({"-t 0 is one per CPU", input(0, 8), 8, 0, 8, false, false});
  rows.push_back({"-t 3", input(3, 8), 3, 0, 3, true, false});
  {
    auto in = input(0, 8);
    in.xel_mode = true;
    rows.push_back({"XELIS scales: max(9, 12)", in, 12, 0, 12, false, true});
    in.cpus = 1;
    rows.push_back({"XELIS one CPU: max(2, 1)", in, 2, 0, 2, false, true});
    in.cpus = 8;
    in.cpu_threads_option = 4;
    rows.push_back({"XELIS with -t: no scaling", in, 4, 0, 4, true, false});
    in.dynamic_threads_option = true;
    rows.push_back({"XELIS -t and --dynamic-threads", in, 12, 0, 12, true, true});
    in = input(0, 8);
    in.xel_mode = true;
    in.benchmark = true;
    rows.push_back({"XELIS benchmark: no scaling", in, 8, 0, 8, false, false});
  }
  {
    auto in = input(0, 8);
    in.gpu_mode = in.xpu_mode = in.opt_vek = true;
    in.gpu_count = 2;
    rows.push_back({"xpu Hoohash: cpus-1 CPU threads", in, 9, 2, 7, false, false});
    in.cpus = 2;
    rows.push_back({"xpu Hoohash on 2 CPUs: 1 CPU thread", in, 3, 2, 1, false, false});
    in.xpu_mode = false;
    rows.push_back({"gpu Hoohash: no CPU threads", in, 2, 2, 0, false, false});
    in.gpu_cpu_threads_option = 3;
    rows.push_back({"gpu with --gpu-cpu-threads 3", in, 5, 2, 3, false, false});
    in.opt_vek = false;
    in.xel_mode = true;
    rows.push_back({"gpu XELIS ignores --gpu-cpu-threads", in, 2, 2, 0, false, true});
  }
  for (const row& r : rows) {
    const thread_plan plan = plan_threads(r.in);
    EXPECT_EQ(plan.thread_count, r.threads) << r.what;
    EXPECT_EQ(plan.gpu_thread_count, r.gpu_threads) << r.what;
    EXPECT_EQ(plan.cpu_thread_count, r.cpu_threads) << r.what;
    EXPECT_EQ(plan.threads_given, r.given) << r.what;
    EXPECT_EQ(plan.dynamic_scaling, r.dynamic) << r.what;
  }
  auto in = input(0, 8);
  in.gpu_mode = true;
  in.xel_mode = true;
  in.gpu_cpu_threads_option = 3;
  EXPECT_TRUE(plan_threads(in).gpu_cpu_threads_ignored);
  EXPECT_EQ(xel_memory_threads(0, 8), 12);
  EXPECT_EQ(xel_memory_threads(5, 8), 5);
}

TEST(StartupRules, StatsAllowed) {
  EXPECT_TRUE(stats_allowed_for("x", "mystats"));
  EXPECT_TRUE(stats_allowed_for("benchmark", ""));
  EXPECT_FALSE(stats_allowed_for("benchmark2", "x"));
  EXPECT_FALSE(stats_allowed_for("x", "STATS"));
}
