// The real program's start and end: banner, host report and usage, exit statuses, exit signals, and the
// MSR restore order on a fixture host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <thread>

#include "process_harness.h"

using namespace vek_test;
using namespace std::chrono_literals;

namespace {
// Every run gets an empty HOME so no configuration file of the machine is picked up.
struct program_run {
  temp_dir home;
  child_process child;
  spawn_options options;

  explicit program_run(const std::string& program = "vek_cpu",
                       std::vector<std::string> extra_env = {}) {
    options.env = std::move(extra_env);
    options.env.push_back("HOME=" + home.path());
    options.env.push_back("TERM=dumb");
    path = binary_path(program);
  }
  bool start(const std::vector<std::string>& args) { return child.start(path, args, options); }
  int run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 20s) {
    if (!start(args)) return -100;
    if (!child.wait_exit(timeout)) return -101;
    return child.exit_code();
  }
  std::string path;
};

size_t position_of(const std::string& text, const std::string& needle) {
  return text.find(needle);
}
}  // namespace

TEST(StartupProgram, NoArgumentsPrintsBannerHostReportAndUsage) {
  program_run run;
  ASSERT_EQ(run.run({}), 0) << run.child.output();
  const std::string out = run.child.plain_output();
  const size_t banner = position_of(out, "A Fast AVX2 CPU Miner for Hoohash v110 and XelisV3");
  const size_t model = position_of(out, "CPU 0 Model: ");
  const size_t simd = position_of(out, "SIMD Capabilities:");
  const size_t usage =
      position_of(out, "vek_cpu -o stratum+tcp://your.stratum.ip.or.dns:port -u hoosat:yourwallet -p x");
  ASSERT_NE(banner, std::string::npos) << out;
  ASSERT_NE(model, std::string::npos) << out;
  ASSERT_NE(simd, std::string::npos) << out;
  ASSERT_NE(usage, std::string::npos) << out;
  EXPECT_LT(banner, model);
  EXPECT_LT(simd, usage);
  EXPECT_NE(out.find("Logical threads: "), std::string::npos);
  EXPECT_TRUE(out.find("running on metal") != std::string::npos ||
              out.find("Virtualization detected, hashrate may suffer: ") != std::string::npos);
  EXPECT_EQ(out.find("A Fast CUDA GPU Miner"), std::string::npos);
  EXPECT_EQ(out.find("GPU Options:"), std::string::npos);
}

TEST(StartupProgram, ExitStatusTable) {
  const int dead_port = free_loopback_port();
  const std::string pool = "stratum+tcp://127.0.0.1:" + std::to_string(dead_port);
  struct row {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* line;  // regex that must appear
  } rows[] = {
      {"vek_cpu", {"-h"}, 0, "^Options:"},
      {"vek_cpu", {"-V"}, 0, "^jansson/"},
      {"vek_cpu", {"-o", pool, "-u", "somewallet", "-p", "x"}, 2, "UNSUPPORTED ALGO"},
      {"vek_cpu", {"-u", "hoosat:qqwallet", "-p", "x"}, 1, "no URL supplied"},
      {"vek_cpu", {"-t", "10000"}, 1, "Try `vek_gpu --help' for more information."},
      {"vek_xpu", {}, 0, "A Fast CUDA GPU Miner"},
      {"vek_gpu", {"-o", pool, "-u", "hoosat:qqwallet", "--gpu-id", "0", "-h"}, 0, "^GPU Options:"},
  };
  for (const row& r : rows) {
    program_run run(r.program);
    EXPECT_EQ(run.run(r.args), r.status) << r.program << " " << testing::PrintToString(r.args) << "\n"
                                         << run.child.output();
    EXPECT_TRUE(run.child.has_line(r.line)) << r.line << "\n" << run.child.output();
  }
}

TEST(StartupProgram, XpuBannerHasBothDescriptionLines) {
  program_run run("vek_xpu");
  ASSERT_EQ(run.run({}), 0);
  const std::string out = run.child.plain_output();
  const size_t cpu = out.find("A Fast AVX2 CPU Miner");
  const size_t gpu = out.find("A Fast CUDA GPU Miner");
  ASSERT_NE(cpu, std::string::npos);
  ASSERT_NE(gpu, std::string::npos);
  EXPECT_LT(cpu, gpu);
  EXPECT_EQ(out.find("We are GPU mining, so skipping minimum SIMD checks."), std::string::npos)
      << "vek_xpu also mines on the CPU, so the SIMD minimum applies";
  program_run gpu_run("vek_gpu");
  ASSERT_EQ(gpu_run.run({}), 0);
  EXPECT_TRUE(gpu_run.child.has_line("We are GPU mining, so skipping minimum SIMD checks."));
}

TEST(StartupProgram, SigintExitsZeroAndSecondSigintChangesNothing) {
  program_run run;
  ASSERT_TRUE(run.start({"--benchmark", "-u", "hoosat:qqwallet", "-t", "1", "-b", "0"}));
  ASSERT_TRUE(run.child.wait_for_line("threads started|DevFee Mode", 20s)) << run.child.output();
  ASSERT_TRUE(run.child.send_signal(SIGINT));
  ASSERT_TRUE(run.child.wait_for_line("SIGINT received, exiting", 10s)) << run.child.output();
  ASSERT_TRUE(run.child.send_signal(SIGINT));  // during the exit path's pause
  ASSERT_TRUE(run.child.wait_exit(15s));
  EXPECT_EQ(run.child.exit_code(), 0);
  const std::string out = run.child.plain_output();
  size_t received = 0, cleaning = 0;
  for (size_t at = out.find("SIGINT received"); at != std::string::npos; at = out.find("SIGINT received", at + 1))
    received++;
  for (size_t at = out.find("Cleaning up, please wait ..."); at != std::string::npos;
       at = out.find("Cleaning up, please wait ...", at + 1))
    cleaning++;
  EXPECT_EQ(received, 1u) << out;
  EXPECT_EQ(cleaning, 2u) << out;
}

TEST(StartupProgram, SigtermWithoutBackgroundKeepsDefaultAction) {
  program_run run;
  ASSERT_TRUE(run.start({"--benchmark", "-u", "hoosat:qqwallet", "-t", "1", "-b", "0"}));
  ASSERT_TRUE(run.child.wait_for_line("threads started|DevFee Mode", 20s)) << run.child.output();
  ASSERT_TRUE(run.child.send_signal(SIGTERM));
  ASSERT_TRUE(run.child.wait_exit(10s));
  EXPECT_EQ(run.child.term_signal(), SIGTERM);
  EXPECT_FALSE(run.child.has_line("Cleaning up"));
}

TEST(StartupProgram, UseMsrRestoresBetweenTheCleaningLines) {
  temp_dir host;
  std::filesystem::copy(source_path("tests/fixtures/host/amd-zen3"), host.path(),
                        std::filesystem::copy_options::recursive);
  // One register per CPU device with a known value (0xC0010015: only bit 25 is tuned).
  const uint64_t original = 0x00000000030000F1ull;
  for (int cpu = 0; cpu < 8; cpu++) {
    const std::string device = host.path() + "/dev/cpu/" + std::to_string(cpu) + "/msr";
    int fd = open(device.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &original, 8, 0xC0010015), 8);
    close(fd);
  }
  auto read_register = [&](int cpu) {
    uint64_t value = 0;
    const std::string device = host.path() + "/dev/cpu/" + std::to_string(cpu) + "/msr";
    int fd = open(device.c_str(), O_RDONLY);
    if (fd >= 0 && pread(fd, &value, 8, 0xC0010015) != 8) value = 0;
    if (fd >= 0) close(fd);
    return value;
  };

  program_run run("vek_cpu", {"VEK_HOST_ROOT=" + host.path()});
  ASSERT_TRUE(run.start({"--benchmark", "-u", "hoosat:qqwallet", "-t", "1", "-b", "0", "--use-msr"}));
  ASSERT_TRUE(run.child.wait_for_line("Setting Zen3 MSRs", 20s)) << run.child.output();
  ASSERT_TRUE(run.child.wait_for_line("threads started|DevFee Mode", 20s)) << run.child.output();
  EXPECT_EQ(read_register(4), 0x00000000010000F1ull) << "bit 25 cleared while mining";
  ASSERT_TRUE(run.child.send_signal(SIGINT));
  ASSERT_TRUE(run.child.wait_exit(15s));
  EXPECT_EQ(run.child.exit_code(), 0);
  EXPECT_TRUE(run.child.has_line("System has 2 NUMA node\\(s\\)")) << "the host report used the root";

  run.child.rewind_lines();
  EXPECT_TRUE(run.child.wait_for_line("SIGINT received, exiting", 1s));
  EXPECT_TRUE(run.child.wait_for_line("Cleaning up, please wait", 1s));
  EXPECT_TRUE(run.child.wait_for_line("Restoring MSRs to pre miner state", 1s)) << run.child.output();
  EXPECT_TRUE(run.child.wait_for_line("Cleaning up, please wait", 1s)) << run.child.output();
  for (int cpu = 0; cpu < 8; cpu++) EXPECT_EQ(read_register(cpu), original) << "cpu " << cpu;
}

namespace {
// The pid of a running process whose command line contains marker, or -1.
pid_t find_process_with_argument(const std::string& marker) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    if (FILE* file = fopen((entry.path() / "cmdline").c_str(), "r")) {
      char buffer[4096];
      const size_t got = fread(buffer, 1, sizeof buffer, file);
      fclose(file);
      cmdline.assign(buffer, got);
    }
    if (cmdline.find(marker) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

bool process_gone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}
}  // namespace

TEST(StartupProgram, BackgroundParentExitsZeroAndChildTakesHupAndTerm) {
  const std::string marker =
      "hoosat:background" + std::to_string(getpid()) + "x" + std::to_string(time(nullptr));
  program_run run;
  ASSERT_EQ(run.run({"-B", "--benchmark", "-u", marker, "-t", "1", "-b", "0"}), 0) << run.child.output();
  pid_t daemon = -1;
  for (int i = 0; i < 250 && daemon < 0; i++) {
    daemon = find_process_with_argument(marker);
    if (daemon < 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(daemon, 0) << run.child.output();
  struct reaper {
    pid_t pid;
    ~reaper() { kill(pid, SIGKILL); }
  } cleanup{daemon};
  // The daemon still writes to the output file it inherited.
  ASSERT_TRUE(run.child.wait_for_line("threads started|DevFee Mode", 20s, true)) << run.child.output();
  ASSERT_EQ(kill(daemon, SIGHUP), 0);
  EXPECT_TRUE(run.child.wait_for_line("SIGHUP received", 10s, true)) << run.child.output();
  EXPECT_FALSE(process_gone(daemon, 200ms)) << "SIGHUP must not end a background miner";
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_TRUE(run.child.wait_for_line("SIGTERM received, exiting", 10s, true)) << run.child.output();
  EXPECT_TRUE(process_gone(daemon, 10s));
}
