// The smoke test's parent and the child's argument check. Small shell scripts play the child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/smoke.h"
#include "gpu_test_util.h"
#include "test_log_capture.h"

namespace {

using gpu_test::scratch_folder;

// The report bytes as a printf format for /bin/sh (octal escapes, little-endian fields).
std::string report_bytes(std::vector<int32_t> fields) {
  std::string text;
  char escape[8];
  for (int32_t field : fields)
    for (int shift = 0; shift < 32; shift += 8) {
      snprintf(escape, sizeof escape, "\\%03o", (static_cast<uint32_t>(field) >> shift) & 0xff);
      text += escape;
    }
  return text;
}

std::string writer_script(const std::string& bytes) {
  return "#!/bin/sh\nprintf '" + bytes + "' >&3\n";
}

struct smoke_outcome {
  bool passed;
  std::string log;
};

smoke_outcome run_smoke(const std::string& program, int device, uint32_t expected) {
  stream_capture out(stdout);
  const bool passed = gpu_smoke_test_with(program.c_str(), device, expected);
  return {passed, out.text()};
}

TEST(SmokeParent, EachReportIsJudged) {
  scratch_folder folder;
  struct row {
    std::string script;
    bool passed;
    const char* message;
  };
  const row rows[] = {
      {writer_script(report_bytes({0, 1, 7})), true, "[GPU 1] Smoke test PASSED."},
      {writer_script(report_bytes({2, 1, 0})), false, "[GPU 1] Smoke kernel launch failed"},
      {writer_script(report_bytes({3, 1, 5})), false,
       "[GPU 1] Fails torture CUDA smoke test (got 5, expected 7)"},
      {writer_script(report_bytes({3, 1, -1})), false,
       "[GPU 1] Fails torture CUDA smoke test (got -1, expected 7)"},
      {writer_script(report_bytes({9, 1, 7})), false, "[GPU 1] Smoke test error code 9"},
      {writer_script(report_bytes({0}).substr(0, 12)), false,  // three bytes, then the child ends
       "[GPU 1] Smoke test child exited but did not return output, disabling this GPU."},
      {"#!/bin/sh\nexit 0\n", false,
       "[GPU 1] Smoke test child exited but did not return output, disabling this GPU."},
      {"#!/bin/sh\nkill -9 $$\n", false,  // killed (as by a driver abort) before writing
       "[GPU 1] Smoke test child exited but did not return output, disabling this GPU."},
  };
  int n = 0;
  for (const row& r : rows) {
    const std::string program = folder.write("child" + std::to_string(n++), r.script, true);
    const smoke_outcome outcome = run_smoke(program, 1, 7);
    EXPECT_EQ(outcome.passed, r.passed) << r.script;
    EXPECT_NE(outcome.log.find(r.message), std::string::npos) << r.script << "\n" << outcome.log;
  }
}

TEST(SmokeParent, ChildGetsItsArgumentsTheReportPipeAndNothingElse) {
  scratch_folder folder;
  // A descriptor this process leaves open across exec, and a signal it blocks: the child must
  // see neither.
  const int opened = open("/dev/null", O_RDONLY);
  const int leaked = fcntl(opened, F_DUPFD, 20);  // no close-on-exec flag
  close(opened);
  ASSERT_GE(leaked, 20);
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  // Each check that fails answers with its own error code (shell builtins only: a command the
  // shell forks would see the mask the shell sets while it waits).
  const auto fail = [](int code) {
    return "printf '" + report_bytes({code, 11, 0}) + "' >&3; exit 0; }\n";
  };
  const std::string program = folder.write(
      "child",
      "#!/bin/sh\n"
      "[ $# -eq 4 ] && [ \"$1\" = --gpu-smoke-child ] && [ \"$2\" = 11 ] && [ \"$3\" = 3 ] &&\n"
      "[ \"$4\" = 4294967295 ] || { " +
          fail(10) + "[ -p /proc/$$/fd/3 ] || { " + fail(11) + "[ -e /proc/$$/fd/" +
          std::to_string(leaked) + " ] && { " + fail(12) +
          "while read -r key value; do [ \"$key\" = SigBlk: ] && blocked=$value; done < "
          "/proc/$$/status\n"
          "[ \"$blocked\" = 0000000000000000 ] || { " +
          fail(13) + "printf '" + report_bytes({0, 11, -1}) + "' >&3\n",
      true);
  const smoke_outcome outcome = run_smoke(program, 11, 0xffffffffu);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  close(leaked);
  EXPECT_TRUE(outcome.passed) << outcome.log;
}

TEST(SmokeParent, ProgramThatCannotStart) {
  scratch_folder folder;
  const smoke_outcome outcome = run_smoke(folder / "missing", 2, 0);
  EXPECT_FALSE(outcome.passed);
  EXPECT_NE(outcome.log.find("[GPU 2] Fork failed for smoke test"), std::string::npos)
      << outcome.log;
}

TEST(SmokeParent, SeveralGpusAtOnce) {
  scratch_folder folder;
  const std::string program =
      folder.write("child", writer_script(report_bytes({0, 0, 0})) + "sleep 0.2\n", true);
  bool passed[3] = {};
  std::vector<std::thread> threads;
  for (int device = 0; device < 3; device++)
    threads.emplace_back(
        [&, device] { passed[device] = gpu_smoke_test_with(program.c_str(), device, 0); });
  for (std::thread& thread : threads) thread.join();
  for (int device = 0; device < 3; device++) EXPECT_TRUE(passed[device]) << device;
}

TEST(SmokeHang, ChildKilledAfterTenPolls) {
  scratch_folder folder;
  const std::string pid_file = folder / "pid";
  const std::string program =
      folder.write("child", "#!/bin/sh\necho $$ > '" + pid_file + "'\nexec sleep 60\n", true);
  const auto start = std::chrono::steady_clock::now();
  const smoke_outcome outcome = run_smoke(program, 5, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(outcome.passed);
  EXPECT_NE(outcome.log.find(
                "[GPU 5] Smoke test kernel HUNG (timeout 10 sec), killing and disabling this GPU."),
            std::string::npos)
      << outcome.log;
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(20));
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 0);
  EXPECT_NE(kill(child, 0), 0);  // killed and reaped
}

TEST(SmokeChildArguments, OnlyAWellFormedRequestCounts) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const int file = open("/dev/null", O_WRONLY);
  ASSERT_GE(file, 3);
  const int closed = dup(file);
  close(closed);
  const std::string write_end = std::to_string(ends[1]), read_end = std::to_string(ends[0]);
  struct row {
    std::vector<std::string> args;
    bool accepted;
  };
  const std::vector<row> rows = {
      {{"--gpu-smoke-child", "0", write_end, "0"}, true},
      {{"--gpu-smoke-child", "63", write_end, "4294967295"}, true},
      {{"--gpu-smoke-child", "64", write_end, "0"}, false},
      {{"--gpu-smoke-child", "-1", write_end, "0"}, false},
      {{"--gpu-smoke-child", "1x", write_end, "0"}, false},
      {{"--gpu-smoke-child", "", write_end, "0"}, false},
      {{"--gpu-smoke-child", "0", write_end, "4294967296"}, false},
      {{"--gpu-smoke-child", "0", write_end, "+5"}, false},
      {{"--gpu-smoke-child", "0", read_end, "0"}, false},
      {{"--gpu-smoke-child", "0", std::to_string(file), "0"}, false},
      {{"--gpu-smoke-child", "0", std::to_string(closed), "0"}, false},
      {{"--gpu-smoke-child", "0", "1", "0"}, false},
      {{"--gpu-smoke-child", "0", write_end}, false},
      {{"--gpu-smoke-child", "0", write_end, "0", "extra"}, false},
      {{"--gpu-smoke-childx", "0", write_end, "0"}, false},
      {{"-o", "stratum+tcp://pool:1"}, false},
  };
  for (const row& r : rows) {
    std::vector<std::string> args = r.args;
    args.insert(args.begin(), "vek_gpu");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(gpu_smoke_child_requested(static_cast<int>(args.size()), argv.data()), r.accepted)
        << testing::PrintToString(r.args);
  }
  close(file);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
