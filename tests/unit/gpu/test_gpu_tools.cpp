// Clock, fan and X server commands as argument vectors, their output as the log shows it, the X
// configuration, and the tool runner itself against small scripts (no shell between us and them).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gpu/fake_x.h"
#include "gpu/gpu_tools.h"
#include "gpu/tool_runner.h"
#include "gpu_test_util.h"

namespace {

using strings = std::vector<std::string>;

TEST(GpuToolCommands, ExactArgumentVectors) {
  struct row {
    strings command;
    strings expected;
  };
  // When the last flag is false the nvidia-smi command gets a sudo -n prefix; the third flag swaps
  // in nvtool, whose rows carry no sudo either way. Each lock passes one clock as both ends of the
  // range.
  const row rows[] = {
      {gpu_persistence_command(1, true), {"nvidia-smi", "-i", "1", "-pm", "1"}},
      {gpu_persistence_command(1, false), {"sudo", "-n", "nvidia-smi", "-i", "1", "-pm", "1"}},
      {gpu_core_lock_command(2, 1500, false, true), {"nvidia-smi", "-i", "2", "-lgc", "1500,1500"}},
      {gpu_core_lock_command(2, 1500, false, false),
       {"sudo", "-n", "nvidia-smi", "-i", "2", "-lgc", "1500,1500"}},
      {gpu_core_lock_command(2, 1500, true, false),
       {"nvtool", "--set-core-clock", "1500", "--gpu", "2"}},
      {gpu_memory_lock_command(0, 5001, false, true),
       {"nvidia-smi", "-i", "0", "-lmc", "5001,5001"}},
      {gpu_memory_lock_command(0, 5001, true, true),
       {"nvtool", "--set-mem-clock", "5001", "--gpu", "0"}},
      {gpu_nvtool_offset_command(3, -200), {"nvtool", "--set-core-offset", "-200", "--gpu", "3"}},
      {gpu_settings_offset_command(1, 150),
       {"nvidia-settings", "-a", "[gpu:1]/GPUGraphicsClockOffsetAllPerformanceLevels=150"}},
      {gpu_settings_fan_command(4, 80), {"nvidia-settings", "-a", "[fan:4]/GPUTargetFanSpeed=80"}},
  };
  // The joined text only labels a failing case; 529 checks that arguments are joined by single
  // spaces.
  for (const row& r : rows) EXPECT_EQ(r.command, r.expected) << tool_command_text(r.expected);
  EXPECT_EQ(tool_command_text({"nvidia-smi", "-i", "0"}), "nvidia-smi -i 0");
}

TEST(GpuToolCommands, SettingsOutputKeepsMarkedLinesWithinBounds) {
  const std::string output =
      "\n  Attribute 'GPUTargetFanSpeed' (rig:99[fan:0]) assigned value 70.\n\nsomething else\n"
      "  Attribute 'GPUTargetFanSpeed' (rig:99[fan:1]) assigned value 70.";
  // The full output is kept as text, and marked holds only the lines containing the attribute
  // name, joined by newlines without one added at the end.
  const settings_output shown = gpu_settings_output(output, "GPUTargetFanSpeed");
  EXPECT_EQ(shown.text, output);
  EXPECT_EQ(shown.marked,
            "  Attribute 'GPUTargetFanSpeed' (rig:99[fan:0]) assigned value 70.\n"
            "  Attribute 'GPUTargetFanSpeed' (rig:99[fan:1]) assigned value 70.");
  std::string flood;
  for (int i = 0; i < 200; i++) flood += "GPU line " + std::to_string(i) + "\n";
  // Two hundred matching lines overflow both caps: text stays within 4094 bytes and marked within
  // 1022, cut at a line end so the first line is whole and the last character is a newline.
  const settings_output bounded = gpu_settings_output(flood, "GPU");
  EXPECT_LE(bounded.text.size(), 4094u);
  EXPECT_LE(bounded.marked.size(), 1022u);
  EXPECT_EQ(bounded.marked.substr(0, 11), "GPU line 0\n");
  EXPECT_EQ(bounded.marked.back(), '\n') << "whole lines only";
  EXPECT_TRUE(gpu_settings_output("ERROR: no display\n", "GPU").marked.empty());
}

TEST(GpuXConfig, BusIdsBecomeDecimalXBusIds) {
  struct row {
    const char* bus_id;
    const char* x_bus_id;
  };
  // The hex bus, device and function after the domain become decimal, so 0A gives 10, 3b gives 59
  // and 1f gives 31, and the domain is dropped; an id without a domain, with a nine-digit domain
  // or without a function gives the empty string, while trailing text after a full id is ignored.
  const row rows[] = {
      {"00000000:0A:00.0", "PCI:10:0:0"},
      {"0000:3b:1f.7", "PCI:59:31:7"},
      {"00000000:81:00.1 trailing", "PCI:129:0:1"},
      {"01:00.0", ""},
      {"", ""},
      {"No devices were found", ""},
      {"000000000:01:00.0", ""},
      {"0000:01:00", ""},
  };
  for (const row& r : rows) EXPECT_EQ(gpu_xorg_bus_id(r.bus_id), r.x_bus_id) << r.bus_id;
}

TEST(GpuXConfig, AtMostTwelveBusIdLinesOf31Characters) {
  std::string output;
  // Fourteen lines yield twelve, a 40-character line is cut to 31, and empty output yields none.
  for (int i = 0; i < 14; i++) output += "00000000:0" + std::to_string(i % 10) + ":00.0\n";
  EXPECT_EQ(gpu_bus_id_lines(output).size(), 12u);
  const strings one = gpu_bus_id_lines(std::string(40, 'a') + "\n00000000:02:00.0");
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0], std::string(31, 'a'));
  EXPECT_EQ(one[1], "00000000:02:00.0");
  EXPECT_TRUE(gpu_bus_id_lines("").empty());
}

TEST(GpuXConfig, SectionsPerGpuAndTheLayout) {
  // Sections are numbered by position, so the unparsable second id still gets Device1, Monitor1
  // and Screen1 with an empty BusID, keeping the layout's screen list in step with the GPU order.
  EXPECT_EQ(
      gpu_xorg_conf_text({"00000000:0A:00.0", "bad"}),
      "Section \"Device\"\n    Identifier     \"Device0\"\n    Driver         \"nvidia\"\n"
      "    VendorName     \"NVIDIA Corporation\"\n    BusID          \"PCI:10:0:0\"\n"
      "    Option         \"Coolbits\" \"28\"\nEndSection\n"
      "Section \"Monitor\"\n    Identifier     \"Monitor0\"\nEndSection\n"
      "Section \"Screen\"\n    Identifier     \"Screen0\"\n    Device         \"Device0\"\n"
      "    Monitor        \"Monitor0\"\n    DefaultDepth   24\nEndSection\n"
      "Section \"Device\"\n    Identifier     \"Device1\"\n    Driver         \"nvidia\"\n"
      "    VendorName     \"NVIDIA Corporation\"\n    BusID          \"\"\n"
      "    Option         \"Coolbits\" \"28\"\nEndSection\n"
      "Section \"Monitor\"\n    Identifier     \"Monitor1\"\nEndSection\n"
      "Section \"Screen\"\n    Identifier     \"Screen1\"\n    Device         \"Device1\"\n"
      "    Monitor        \"Monitor1\"\n    DefaultDepth   24\nEndSection\n"
      "Section \"ServerLayout\"\n    Identifier     \"Layout0\"\n"
      "    Screen      0    \"Screen0\" 0 0\n    Screen      1    \"Screen1\" 0 0\nEndSection\n");
}

TEST(GpuXConfig, PrivateFolderBaseIsASaneTmpdirOrTmp) {
  // Only an absolute path without control characters and of bounded length is kept; null, empty,
  // relative, a path holding a newline and a 251-character path all fall back to /tmp.
  EXPECT_EQ(gpu_temp_base(nullptr), "/tmp");
  EXPECT_EQ(gpu_temp_base(""), "/tmp");
  EXPECT_EQ(gpu_temp_base("relative/dir"), "/tmp");
  EXPECT_EQ(gpu_temp_base("/run/user/1000"), "/run/user/1000");
  EXPECT_EQ(gpu_temp_base("/tmp/a\nb"), "/tmp");
  EXPECT_EQ(gpu_temp_base(("/" + std::string(250, 'x')).c_str()), "/tmp");
}

// The runner against scripts in a scratch folder first on PATH.
class GpuToolRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch folder is put first on PATH so tool_run finds these scripts by bare name, as it
    // would the real tools.
    ASSERT_FALSE(folder.path().empty());
    // Prints its arguments one per line between brackets, and DISPLAY; "fail" exits 3.
    folder.write("echoargs",
                 "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\necho "
                 "\"DISPLAY=$DISPLAY\" >&2\n"
                 "[ \"$1\" = fail ] && exit 3\nexit 0\n",
                 true);
    // Writes 100000 x's with no newline, far more than any output cap used here.
    folder.write("flood", "#!/bin/sh\nhead -c 100000 /dev/zero | tr '\\0' x\n", true);
    path =
        std::make_unique<gpu_test::scoped_env>("PATH", (folder.path() + ":/usr/bin:/bin").c_str());
    display = std::make_unique<gpu_test::scoped_env>("DISPLAY", ":0");
  }
  // Clears the display override so a later test sees the inherited DISPLAY of :0 again rather than
  // the :99 set below.
  void TearDown() override { tool_set_display(""); }

  gpu_test::scratch_folder folder;
  std::unique_ptr<gpu_test::scoped_env> path, display;
};

TEST_F(GpuToolRunner, ArgumentsReachTheToolVerbatimWithoutAShell) {
  // Shell syntax, quotes and an empty string are passed as separate arguments; each comes back
  // bracketed unchanged, and no file named pwned appears, so nothing was interpreted.
  const tool_result r =
      tool_run({"echoargs", "a b", "$(touch pwned)", "; echo x", "\"q\"", ""}, 4096);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.status, 0);
  // The output holds both streams: the bracketed lines from standard output and the DISPLAY line
  // the script writes to standard error.
  EXPECT_EQ(r.output, "[a b]\n[$(touch pwned)]\n[; echo x]\n[\"q\"]\n[]\nDISPLAY=:0\n");
  EXPECT_FALSE(std::ifstream(folder / "pwned").good());
  // The script's exit code 3 comes back as the status from both runners, and 0 when it succeeds.
  EXPECT_EQ(tool_run({"echoargs", "fail"}, 4096).status, 3);
  EXPECT_EQ(tool_run_quiet({"echoargs", "fail"}), 3);
  EXPECT_EQ(tool_run_quiet({"echoargs"}), 0);
}

// The miner's own descriptors (sockets, files) stay behind: a long-lived tool must not hold them.
TEST_F(GpuToolRunner, ToolGetsNoDescriptorBeyondTheStandardThree) {
  folder.write("fds", "#!/bin/sh\n[ -e /proc/$$/fd/77 ] && echo inherited || echo clean\n", true);
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // A descriptor from dup2 does not carry close-on-exec, so a clean result means the runner itself
  // keeps it from the tool.
  ASSERT_EQ(dup2(fd, 77), 77);
  const tool_result r = tool_run({"fds"}, 100);
  close(77);
  close(fd);
  EXPECT_EQ(r.output, "clean\n");
}

TEST_F(GpuToolRunner, MissingToolIsNotStartedAndQuietRunGives127) {
  const tool_result r = tool_run({"no-such-tool-here"}, 4096);
  // A tool absent from PATH never starts and reports a nonzero error, while the quiet runner maps
  // that to 127; an empty argument vector is not started either.
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error, 0);
  EXPECT_EQ(tool_run_quiet({"no-such-tool-here", "--help"}), 127);
  EXPECT_FALSE(tool_run({}, 10).started);
}

TEST_F(GpuToolRunner, OutputIsBoundedAndTheDisplayOverridden) {
  // Only 1000 bytes are kept, yet the status is still 0 because the rest of the output is drained.
  const tool_result r = tool_run({"flood"}, 1000);
  EXPECT_EQ(r.status, 0) << "the rest is read and dropped, so the tool is not blocked";
  EXPECT_EQ(r.output, std::string(1000, 'x'));
  tool_set_display(":99");
  // After tool_set_display, tools get the given DISPLAY in place of the inherited :0.
  EXPECT_EQ(tool_run({"echoargs"}, 4096).output, "DISPLAY=:99\n");
}

TEST_F(GpuToolRunner, BackgroundToolRunsInItsOwnProcessGroup) {
  folder.write("lingers", "#!/bin/sh\nexec sleep 30\n", true);
  const pid_t pid = tool_start_background({"lingers"});
  ASSERT_GT(pid, 0);
  // The pid equalling its group id means the tool leads its own process group; the test kills and
  // reaps it itself, and a missing tool gives -1.
  EXPECT_EQ(getpgid(pid), pid);
  kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(tool_start_background({"no-such-tool-here"}), -1);
}

}  // namespace
