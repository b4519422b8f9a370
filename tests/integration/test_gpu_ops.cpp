// GPU operations end to end on the fake driver: the statistics block and the API's GPU records for
// scripted NVML readings, and the clock, fan and dummy X server commands, run against the fake
// NVIDIA tools in tests/fake_tools (first on PATH), which record every call's argument vector.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "../unit/monitor/bridge_server.h"
#include "api_client.h"
#include "test_mining_support.h"

namespace {

using namespace mining_test;

const std::string fake_tools_dir = vek_test::source_path("tests/fake_tools");

bool images_built() {
  return access((std::string(VEK_BINARY_DIR) + "/fatbins/vek_gpu_sm86.cubin").c_str(), R_OK) == 0;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool process_alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// One recorded call as the fake tools write it: the name (and tag), then " LENGTH:ARG" per
// argument.
std::string call(const std::string& name, const std::vector<std::string>& args) {
  std::string line = name;
  for (const std::string& arg : args) line += " " + std::to_string(arg.size()) + ":" + arg;
  return line;
}

// A command that needs root: as root it runs as is, otherwise through the fake sudo, which records
// itself and then runs the tool.
std::vector<std::string> privileged(const std::string& name, const std::vector<std::string>& args) {
  if (geteuid() == 0) return {call(name, args)};
  std::vector<std::string> with_sudo = {"-n", name};
  with_sudo.insert(with_sudo.end(), args.begin(), args.end());
  return {call("sudo", with_sudo), call(name, args)};
}

// A vek_gpu run on fake GPUs with the fake tools first on PATH, a private TMPDIR and no display.
class GpuOps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!images_built()) GTEST_SKIP() << "no kernel images in this build (nvcc not found)";
    ASSERT_FALSE(tmp.path().empty());
    ASSERT_FALSE(state.path().empty());
  }

  std::vector<std::string> env(const std::string& gpus, std::vector<std::string> extra = {}) const {
    extra.push_back("LD_LIBRARY_PATH=" + std::string(VEK_BINARY_DIR) + "/fake_driver");
    extra.push_back("VEK_FAKE_GPUS=" + gpus);
    extra.push_back("VEK_CUBIN_DIR=" + std::string(VEK_BINARY_DIR) + "/fatbins");
    extra.push_back("PATH=" + fake_tools_dir + ":/usr/bin:/bin");
    extra.push_back("TMPDIR=" + tmp.path());
    extra.push_back("VEK_FAKE_TOOLS_LOG=" + log_path());
    extra.push_back("VEK_FAKE_TOOLS_STATE=" + state.path());
    bool display_given = false;
    for (const std::string& e : extra) display_given = display_given || e.rfind("DISPLAY=", 0) == 0;
    if (!display_given) extra.push_back("DISPLAY=");
    return extra;
  }

  // A benchmark run (no pool): preparation, then mining until stopped.
  bool start_benchmark(const std::vector<std::string>& args,
                       const std::vector<std::string>& environment) {
    std::vector<std::string> all = {"--benchmark", "-u",           "hoosat:any", "--api-bind",
                                    "0",           "--time-limit", "120"};
    all.insert(all.end(), args.begin(), args.end());
    return miner.start(vek_test::binary_path("vek_gpu"), all, vek_test::env_options(environment));
  }

  std::string log_path() const { return state.file("calls.log"); }
  std::vector<std::string> calls() const { return read_lines(log_path()); }

  // Every recorded call was started by the miner itself: no shell in between.
  void expect_started_by_the_miner() const {
    const std::vector<std::string> parents = read_lines(log_path() + ".parents");
    EXPECT_EQ(parents.size(), calls().size());
    for (const std::string& parent : parents) EXPECT_EQ(parent, "vek_gpu");
  }

  // The fake Xorg's process id, once it started.
  pid_t fake_xorg_pid() const {
    const std::string text = read_text(state.file("xorg.pid"));
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

  void TearDown() override {
    miner.kill_and_reap();
    // A fake X server the miner failed to stop is ours to end (it only sleeps).
    const pid_t leftover = fake_xorg_pid();
    if (process_alive(leftover)) kill(leftover, SIGKILL);
  }

  vek_test::temp_dir tmp, state;
  child_process miner;
};

// Readings consistent with one step of the scripts below: temp 60/70, fan 40/50, clocks 1500/1600
// and 9000/9100 step together; power alternates 100/200 W, so its window average is 100 W after one
// sample and exactly 150 W after two or more, however the samples are spaced.
void expect_one_step(int temperature, int fan, int core, int memory, double power,
                     const std::string& where) {
  ASSERT_TRUE(temperature == 60 || temperature == 70) << where;
  const int step = temperature == 60 ? 0 : 1;
  EXPECT_EQ(fan, 40 + 10 * step) << where;
  EXPECT_EQ(core, 1500 + 100 * step) << where;
  EXPECT_EQ(memory, 9000 + 100 * step) << where;
  EXPECT_TRUE(power == 100.0 || power == 150.0) << power << " " << where;
}

const char* const scripted_card =
    "sms=2;bus=0000:0A:00.0;temp=60/70;power=100000/200000;fan=40/50;sm_clock=1500/"
    "1600;mem_clock=9000/9100";

// The block is followed by the bridge rewards query when --rpc-url names a bridge.
TEST_F(GpuOps, StatusBlockAndApiRecordsShowTheScriptedReadings) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "2000"}));
  monitor_test::bridge_server bridge;
  bridge.serve(200, R"([{"minedBlueHash":"ab12","rewardAtoms":150000000,"paidAt":0}])");
  const int api_port = vek_test::free_loopback_port();
  ASSERT_TRUE(
      miner.start(vek_test::binary_path("vek_gpu"),
                  {"-o", pool.url(), "-u", "hoosattest:qtestwallet.rig", "-p", "x", "--api-bind",
                   "127.0.0.1:" + std::to_string(api_port), "--rpc-url",
                   bridge.base().substr(std::string("http://").size())},
                  vek_test::env_options(env(std::string(scripted_card) + "|sms=2;fault=no_nvml"))));
  const auto total = miner.wait_for_line("\\[ALL GPUS\\] :  User Shares: +[0-9]+ found", 90000ms);
  ASSERT_TRUE(total) << miner.plain_output();
  ASSERT_TRUE(miner.wait_for_line(
      "\\[REWARDS\\] BLUE \\(lifetime\\): 1 blocks \\| total: 1\\.50000000 \\|", 30000ms))
      << miner.plain_output();
  ASSERT_FALSE(bridge.requests().empty());
  EXPECT_NE(bridge.requests()[0].find(
                "/miner/rewards?address=hoosattest%3Aqtestwallet&worker=rig&limit=400"),
            std::string::npos)
      << bridge.requests()[0];

  const std::regex gpu_line(
      "\\[GPU ([01]): (.{10})\\] Shares: [0-9]+ .*\\| +([0-9.]+) +(K|M|)H/s \\| P: +([0-9.]+) W "
      "\\| T: +([0-9]+)\u00b0C "
      "\\| F: +([0-9]+)% \\| CLK: ([0-9]+)/([0-9]+) MHz \\| KH/W: ([0-9.]+) \\(still learning\\)");
  // Each GPU's first line, as its groups.
  std::map<int, std::vector<std::string>> block;
  for (const std::string& line : miner.lines()) {
    std::smatch m;
    const std::string plain = vek_test::strip_ansi(line);
    if (!std::regex_search(plain, m, gpu_line) || block.count(std::stoi(m[1]))) continue;
    block[std::stoi(m[1])] = std::vector<std::string>(m.begin(), m.end());
  }
  ASSERT_EQ(block.size(), 2u) << miner.plain_output();
  const std::vector<std::string>& first = block[0];
  EXPECT_EQ(first[2], "3080      ");
  expect_one_step(std::stoi(first[6]), std::stoi(first[7]), std::stoi(first[8]),
                  std::stoi(first[9]), std::stod(first[5]), first[0]);
  const double scale = first[4] == "K" ? 1 : first[4] == "M" ? 1000 : 0.001;
  const double khs = std::stod(first[3]) * scale;  // 0 when no job had come yet
  EXPECT_NEAR(std::stod(first[10]), khs / std::stod(first[5]),
              0.01 + khs / std::stod(first[5]) * 0.01)
      << first[0];
  // No NVML handle: no name, every reading 0, and no efficiency.
  const std::vector<std::string>& second = block[1];
  EXPECT_EQ(second[2], std::string(10, ' '));
  EXPECT_EQ(second[5] + " " + second[6] + " " + second[7] + " " + second[8] + "/" + second[9] +
                " " + second[10],
            "0.00 0 0 0/0 0.00");
  const std::regex totals(
      "\\| +[0-9.]+ +(K|M|)H/s \\| P: +([0-9.]+) W \\| KH/W: [0-9.]+ \\(still learning\\)");
  std::smatch t;
  const std::string total_plain = vek_test::strip_ansi(*total);
  ASSERT_TRUE(std::regex_search(total_plain, t, totals)) << total_plain;
  EXPECT_EQ(t[2].str(), first[5]) << "the totals' power is the sum of the GPUs'";

  // The API's records: one per GPU, each ending with its bus id; the readings step over time.
  const std::regex record(
      "GPU=0;KHS=([0-9.]+);SOLV=([0-9]+);ACC=([0-9]+);REJ=0;TEMP=([0-9]+);FAN=([0-9]+);POW=([0-9.]+"
      ");C=([0-9]+);"
      "M=([0-9]+);BUSID=0000:0a:00\\.0\\|GPU=1;KHS=[0-9.]+;SOLV=[0-9]+;ACC=[0-9]+;REJ=0;TEMP=0;FAN="
      "0;POW=0\\.00;C=0;"
      "M=0;BUSID=0000:02:00\\.0\\|");
  std::set<int> temperatures;
  bool averaged = false, hashing = false;
  std::string reply;
  for (int i = 0; i < 300 && (temperatures.size() < 2 || !averaged || !hashing); i++) {
    reply = vek_test::ask_when_up(api_port, "gpus");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reply, m, record)) << reply;
    expect_one_step(std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[7]), std::stoi(m[8]),
                    std::stod(m[6]), reply);
    EXPECT_EQ(m[2], m[3]) << reply;
    hashing = hashing || std::stod(m[1]) > 0;
    temperatures.insert(std::stoi(m[4]));
    averaged = averaged || m[6] == "150.00";
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(temperatures.size(), 2u) << "both steps of the script were seen: " << reply;
  EXPECT_TRUE(averaged) << reply;
  EXPECT_TRUE(hashing) << "a rate once the GPU mines: " << reply;
}

// --no-cpu-validate: a digest the CPU would refuse is passed on (here the pool refuses it), and the
// status block shows no invalid-share text.
TEST_F(GpuOps, WithoutCpuValidationCorruptDigestsReachThePool) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "2000"}));
  ASSERT_TRUE(miner.start(vek_test::binary_path("vek_gpu"),
                          {"-o", pool.url(), "-u", "hoosattest:qtestwallet.rig", "-p", "x",
                           "--api-bind", "0", "--no-cpu-validate", "--allow-double-solve"},
                          vek_test::env_options(env("sms=2;fault=bad_digest"))));
  ASSERT_TRUE(wait_until([&] { return pool.count("mining\\.submit") >= 2; }, 60s))
      << miner.plain_output();
  ASSERT_TRUE(miner.wait_for_line("reject reason: Incorrect proof of work hash", 30000ms))
      << miner.plain_output();
  miner.rewind_lines();  // the block may have come before the reject
  ASSERT_TRUE(miner.wait_for_line("\\[GPU 0: 3080      \\] Shares: [0-9]+  \\|", 40000ms))
      << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "fails CPU validation| inv"), 0) << miner.plain_output();
}

// Mixed mining: the leader prints a CPU line and the combined totals instead of the GPU totals.
TEST_F(GpuOps, MixedMiningPrintsTheCpuAndCombinedTotals) {
  test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0000001", "--job-interval-ms", "2000"}));
  ASSERT_TRUE(miner.start(vek_test::binary_path("vek_xpu"),
                          {"-o", pool.url(), "-u", "hoosattest:qtestwallet.rig", "-p", "x",
                           "--api-bind", "0", "--gpu-cpu-threads", "1", "--allow-double-solve"},
                          vek_test::env_options(env(scripted_card))));
  ASSERT_TRUE(miner.wait_for_line(
      "\\[Total Hashrate\\] :  User Shares: [0-9]+ \\(GPU\\) [0-9]+ \\(CPU\\) .*\\| GPU: +[0-9.]+ +"
      "(K|M|)H/s \\| +CPU: +[0-9.]+ +(K|M|)H/s +\\| +Total: +[0-9.]+ +(K|M|)H/s +\\| P: +[0-9.]+ W",
      90000ms))
      << miner.plain_output();
  EXPECT_GE(miner_count(miner, "CPU: .* \\| Shares: [0-9]+ \\| Temp: .* \\| Power: "), 1)
      << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "\\[ALL GPUS\\]"), 0);
}

// --gpu-oc and --gpu-fan with no display: the dummy X server is started on :99 and every command is
// exactly the documented one, started by the miner itself; NVML's order differs from CUDA's, so
// nvidia-smi gets the NVML index and nvidia-settings the position in the list. At exit the miner
// stops the X server it started and removes its configuration.
TEST_F(GpuOps, ClockFanAndXCommandsAreExactlyTheDocumentedOnes) {
  ASSERT_TRUE(start_benchmark(
      {"--gpu-oc", "0:1500:5001:100,1:0:0:75", "--gpu-fan", "0:70,3:55"},
      env("sms=2|sms=2",
          {"VEK_FAKE_NVML_ORDER=1,0", "VEK_FAKE_SMI_BUS_IDS=00000000:0A:00.0,00000000:0B:00.0"})));
  ASSERT_TRUE(
      miner.wait_for_line("\\[FAN 3\\] FAN set to 55% using nvidia-settings \\(fan:3\\)", 60000ms))
      << miner.plain_output();
  const std::vector<std::string> recorded = calls();
  ASSERT_GE(recorded.size(), 5u);
  const std::regex xorg_line("Xorg 3::99 8:-noreset 9:-nolisten 3:tcp 7:-config [0-9]+:(" +
                             literal(tmp.path()) + "/vek_xorg\\.[A-Za-z0-9]{6})/xorg\\.conf 3:vt7");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(recorded[4], m, xorg_line)) << recorded[4];
  const std::string folder = m[1];
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "a private folder";

  std::vector<std::string> expected = {
      call("nvtool", {"--help"}),
      call("nvidia-settings[DISPLAY=]", {"-q", "all"}),
      call("X", {"-version"}),
      call("nvidia-smi", {"--query-gpu=pci.bus_id", "--format=csv,noheader"}),
      recorded[4],
      call("nvidia-settings[DISPLAY=:99]", {"-q", "all"}),
  };
  for (const auto& args : {std::vector<std::string>{"-i", "1", "-pm", "1"},
                           {"-i", "1", "-lgc", "1500,1500"},
                           {"-i", "1", "-lmc", "5001,5001"}})
    for (const std::string& line : privileged("nvidia-smi", args)) expected.push_back(line);
  expected.push_back(call("nvidia-settings[DISPLAY=:99]",
                          {"-a", "[gpu:0]/GPUGraphicsClockOffsetAllPerformanceLevels=100"}));
  expected.push_back(
      call("nvtool", {"--help"}));  // GPU 1: an offset without a clock applies nothing
  expected.push_back(call("nvidia-settings[DISPLAY=:99]", {"-a", "[fan:0]/GPUTargetFanSpeed=70"}));
  expected.push_back(call("nvidia-settings[DISPLAY=:99]", {"-a", "[fan:3]/GPUTargetFanSpeed=55"}));
  EXPECT_EQ(recorded, expected);
  expect_started_by_the_miner();

  const std::string conf = read_text(state.file("xorg.conf.seen"));
  EXPECT_NE(conf.find("BusID          \"PCI:10:0:0\""), std::string::npos) << conf;
  EXPECT_NE(conf.find("BusID          \"PCI:11:0:0\""), std::string::npos) << conf;
  EXPECT_NE(conf.find("    Screen      1    \"Screen1\" 0 0\n"), std::string::npos) << conf;
  for (const char* line : {"Dummy X server started. nvidia-settings should now work",
                           "Enabled persistence mode for device 0 \\(NVML #1\\)",
                           "Locked Core clock for device 0 \\(NVML #1\\)",
                           "Locked Memory clock for device 0 \\(NVML #1\\)",
                           "\\[GPU 0\\] core offset set to 100 using nvidia-settings",
                           "\\[FAN 0\\] FAN set to 70% using nvidia-settings \\(fan:0\\)"})
    EXPECT_EQ(miner_count(miner, line), 1) << line << "\n" << miner.plain_output();

  const pid_t xorg = fake_xorg_pid();
  ASSERT_TRUE(process_alive(xorg));
  ASSERT_TRUE(miner.send_signal(SIGINT));
  ASSERT_TRUE(miner.wait_exit(30000ms)) << miner.plain_output();
  EXPECT_EQ(miner.exit_code(), 0) << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "Killing dummy Xorg server \\(PID " + std::to_string(xorg) + "\\)"),
            1)
      << miner.plain_output();
  EXPECT_FALSE(process_alive(xorg));
  EXPECT_NE(access(folder.c_str(), F_OK), 0) << "the configuration folder is removed";
}

// The process id of the dummy X server lives in the miner's memory only: a pid file planted where
// the file used to be kept (with a configuration file beside it), naming a live process, is neither
// read nor written, and that process survives the miner's exit.
TEST_F(GpuOps, PlantedPidFileChangesNothing) {
  child_process bystander;
  ASSERT_TRUE(bystander.start("/bin/sleep", {"60"}));
  const std::string planted_pid = tmp.file("miner_xorg.pid"),
                    planted_conf = tmp.file("miner_xorg.conf");
  std::ofstream(planted_pid) << bystander.pid() << "\n";
  std::ofstream(planted_conf) << "planted\n";
  ASSERT_TRUE(start_benchmark({"--fake-x"}, env("sms=2")));
  ASSERT_TRUE(miner.wait_for_line("Dummy X server started", 60000ms)) << miner.plain_output();
  const pid_t xorg = fake_xorg_pid();
  ASSERT_TRUE(miner.send_signal(SIGINT));
  ASSERT_TRUE(miner.wait_exit(30000ms)) << miner.plain_output();
  EXPECT_TRUE(bystander.running()) << "the process named in the planted file lives on";
  EXPECT_EQ(read_text(planted_pid), std::to_string(bystander.pid()) + "\n");
  EXPECT_EQ(read_text(planted_conf), "planted\n");
  EXPECT_FALSE(process_alive(xorg)) << "the server the miner started is stopped";
  EXPECT_EQ(miner_count(miner, "Killing dummy Xorg server \\(PID " + std::to_string(xorg) + "\\)"),
            1);
  EXPECT_EQ(miner_count(miner, "miner_xorg"), 0);
}

// With nvtool: no persistence step, clocks and the offset through nvtool; a display that already
// answers needs no dummy server.
TEST_F(GpuOps, NvtoolSetsClocksAndOffsetWhenPresent) {
  ASSERT_TRUE(
      start_benchmark({"--fake-x", "--gpu-oc", "0:1500:5001:-100"},
                      env("sms=2", {"VEK_FAKE_NVTOOL=1", "DISPLAY=:0", "VEK_FAKE_X_DISPLAY=:0"})));
  ASSERT_TRUE(miner.wait_for_line("Locked Core offset for device 0 \\(NVML #0\\)", 60000ms))
      << miner.plain_output();
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         call("nvtool", {"--help"}),
                         call("nvidia-settings[DISPLAY=:0]", {"-q", "all"}),
                         call("nvtool", {"--set-core-clock", "1500", "--gpu", "0"}),
                         call("nvtool", {"--set-mem-clock", "5001", "--gpu", "0"}),
                         call("nvtool", {"--set-core-offset", "-100", "--gpu", "0"}),
                     }));
  expect_started_by_the_miner();
  for (const char* line :
       {"nvidia-settings query succeeded\\. X display is running and accessible\\.",
        "Setting core clock with nvtool: nvtool --set-core-clock 1500 --gpu 0",
        "Locked Core clock for device 0 \\(NVML #0\\)",
        "Locked Memory clock for device 0 \\(NVML #0\\)",
        "Setting OC for CUDA device 0: core offset -100 MHz"})
    EXPECT_EQ(miner_count(miner, line), 1) << line << "\n" << miner.plain_output();
  EXPECT_EQ(miner_count(miner, "Launching dummy X|Xorg"), 0);
}

// Without nvtool or X: a refused clock lock is reported, the offset is not possible, and no server
// is started when X is missing.
TEST_F(GpuOps, RefusedLockAndMissingXAreReported) {
  ASSERT_TRUE(start_benchmark({"--fake-x", "--gpu-oc", "0:1500:0:100"},
                              env("sms=2", {"VEK_FAKE_SMI_REFUSE=1", "VEK_FAKE_TOOLS_MISSING=X"})));
  ASSERT_TRUE(miner.wait_for_line(
      "Core offset for device 0 \\(NVML #0\\): not possible without nvtool :\\(", 60000ms))
      << miner.plain_output();
  std::vector<std::string> expected = {call("nvtool", {"--help"}),
                                       call("nvidia-settings[DISPLAY=]", {"-q", "all"}),
                                       call("X", {"-version"})};
  for (const auto& args :
       {std::vector<std::string>{"-i", "0", "-pm", "1"}, {"-i", "0", "-lgc", "1500,1500"}})
    for (const std::string& line : privileged("nvidia-smi", args)) expected.push_back(line);
  EXPECT_EQ(calls(), expected);
  for (const char* line : {"nvidia-settings query failed\\. No X display, or no access, or "
                           "nvidia-settings not found\\.",
                           "X is not installed or not in PATH\\.",
                           "Failed to lock Core clock for device 0 \\(NVML #0\\): $"})
    EXPECT_EQ(miner_count(miner, line), 1) << line << "\n" << miner.plain_output();
}

}  // namespace
