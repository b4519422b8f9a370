// MSR tuning against fake register files: table choice, backup lines, applied values, restore, and a
// backup file that is refused when it is a link or someone else's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "core/msr.h"
#include "core/settings.h"
#include "test_log_capture.h"
#include "test_probe_fixture.h"

namespace {
struct msr_settings_guard {
  msr_settings_guard() { settings.use_msr = true; }
  ~msr_settings_guard() { settings.use_msr = false; }
};

std::string run_logged(void (*step)()) {
  stream_capture out(stdout);
  step();
  return vek_test::strip_ansi(out.text());
}

std::string amd_cpuinfo(int family) {
  return "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: " + std::to_string(family) +
         "\nmodel\t\t: 1\nmodel name\t: AMD test\n";
}

int count_lines(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}
}  // namespace

TEST(MsrTuning, GenerationFromCpuinfo) {
  struct row {
    std::string cpuinfo;
    msr_generation expected;
  } rows[] = {
      {amd_cpuinfo(23), msr_generation::zen12},
      {amd_cpuinfo(25), msr_generation::zen3},
      {amd_cpuinfo(26), msr_generation::zen45},
      {amd_cpuinfo(21), msr_generation::zen12},
      {"vendor_id\t: GenuineIntel\ncpu family\t: 6\n", msr_generation::intel},
      // family lines count only after the AMD vendor line
      {"cpu family\t: 25\nvendor_id\t: AuthenticAMD\n", msr_generation::zen12},
      {"processor\t: 0\n", msr_generation::none},
  };
  for (const row& r : rows) {
    host_fixture host;
    host.write("/proc/cpuinfo", r.cpuinfo);
    EXPECT_EQ(msr_generation_for(read_cpu_vendor()), r.expected) << r.cpuinfo;
  }
  host_fixture empty;
  EXPECT_EQ(msr_generation_for(read_cpu_vendor()), msr_generation::none) << "no cpuinfo at all";
}

TEST(MsrTuning, NewValueKeepsUnmaskedBits) {
  const msr_entry full{0xC0011020, 0x0004480000000000ull, ~0ull};
  const msr_entry bit25{0xC0010015, 0, 0x0000000002000000ull};
  EXPECT_EQ(msr_new_value(0xFFFFFFFFFFFFFFFFull, full), 0x0004480000000000ull);
  EXPECT_EQ(msr_new_value(0x0000000003000001ull, bit25), 0x0000000001000001ull);
  EXPECT_EQ(msr_table(msr_generation::zen45)[2].value, 0x8680000401570000ull);
  EXPECT_EQ(msr_table(msr_generation::zen12)[3].value, 0x000000002000CC16ull);
}

// A fake device file is addressed by byte, so registers C0011020..22 overlap there; the checks use the
// registers that do not (22 written last, 2B, 0015) and compare raw bytes for the restore.
TEST(MsrTuning, Zen3EightCpusBackupApplyRestore) {
  host_fixture host("amd-zen3");
  msr_settings_guard on;
  for (int cpu = 0; cpu < 8; cpu++) {
    host.set_msr(cpu, 0xC0011020, 0x7766554433221100ull);
    host.set_msr(cpu, 0xC0011028, 0xFFEEDDCCBBAA9988ull);
    host.set_msr(cpu, 0xC001102B, 0x1111000003000000ull + cpu);
    host.set_msr(cpu, 0xC0010015, 0x2222000003000001ull + cpu);
  }
  std::string before[8];
  for (int cpu = 0; cpu < 8; cpu++) before[cpu] = host.msr_bytes(cpu, 0xC0011020, 0x13);
  ASSERT_EQ(msr_cpu_count(), 8);

  const std::string applied = run_logged(apply_msr_tuning);
  EXPECT_NE(applied.find("Setting Zen3 MSRs"), std::string::npos) << applied;
  const std::string backup = host.read("/run/vek/msr_backup.txt");
  EXPECT_EQ(count_lines(backup), 40);
  EXPECT_EQ(backup.substr(0, backup.find('\n') + 1), "0 0xC0011020 0x7766554433221100\n");
  EXPECT_NE(backup.find("\n7 0xC001102B 0x1111000003000007\n7 0xC0010015 0x2222000003000008\n"),
            std::string::npos)
      << backup;
  struct stat info;
  ASSERT_EQ(stat(host.path("/run/vek").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(host.path("/run/vek/msr_backup.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(host.msr(3, 0xC0011022), 0xC000000401570000ull);
  EXPECT_EQ(host.msr(3, 0xC001102B), 0x000000002000CC10ull);
  EXPECT_EQ(host.msr(5, 0xC0010015), 0x2222000001000006ull) << "only bit 25 cleared";

  const std::string restored = run_logged(restore_msrs);
  EXPECT_NE(restored.find("Restoring MSRs to pre miner state"), std::string::npos);
  for (int cpu = 0; cpu < 8; cpu++) {
    EXPECT_EQ(host.msr_bytes(cpu, 0xC0011020, 0x13), before[cpu]) << "cpu " << cpu;
    EXPECT_EQ(host.msr(cpu, 0xC0010015), 0x2222000003000001ull + cpu) << "cpu " << cpu;
  }
}

TEST(MsrTuning, UnreadableCpuContributesNoLines) {
  host_fixture host("amd-zen3");
  msr_settings_guard on;
  for (int cpu = 0; cpu < 8; cpu++)
    for (const msr_entry& entry : msr_table(msr_generation::zen3)) host.set_msr(cpu, entry.reg, 5);
  host.remove(host_fixture::msr_path(6));
  host.write("/dev/cpu/2/msr", "");  // opens, but every read is short
  const std::string text = run_logged(apply_msr_tuning);
  EXPECT_EQ(count_lines(host.read("/run/vek/msr_backup.txt")), 30);
  EXPECT_NE(text.find("Failed to open MSR for reading: " + host.path("/dev/cpu/6/msr") +
                      " (cpu 6 msr 0xC0011020): No such file or directory"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Failed to read MSR 0xC0011020 on CPU 2: short read"), std::string::npos);
}

TEST(MsrTuning, IntelSwitchesOffAndTouchesNothing) {
  host_fixture host("intel");
  msr_settings_guard on;
  const std::string text = run_logged(apply_msr_tuning);
  EXPECT_NE(text.find("No INTEL MSR support currently, ignoring --use-msr"), std::string::npos);
  EXPECT_FALSE(settings.use_msr);
  struct stat info;
  EXPECT_NE(stat(host.path("/run/vek").c_str(), &info), 0) << "no backup folder for Intel";
}

TEST(MsrTuning, RestoreStopsAtFirstBadLineAndReportsFailures) {
  host_fixture host("amd-zen3");
  ASSERT_EQ(mkdir(host.path("/run/vek").c_str(), 0700), 0);
  host.write("/run/vek/msr_backup.txt",
             "0 0xC0011021 0xABC\n9 0xC0011021 0x1\nnot a line\n1 0xC0011021 0x2\n");
  chmod(host.path("/run/vek/msr_backup.txt").c_str(), 0600);
  const std::string text = run_logged(restore_msrs);
  EXPECT_EQ(host.msr(0, 0xC0011021), 0xABCu);
  EXPECT_NE(text.find("Failed to restore MSR 0xC0011021 on CPU 9 to 0x1"), std::string::npos) << text;
  EXPECT_NE(host.msr(1, 0xC0011021), 2u) << "parsing stopped at the bad line";
}

TEST(MsrTuning, BackupRefusesPlantedLinksAndForeignFiles) {
  struct plant {
    const char* what;
    void (*setup)(const host_fixture& host);
  } plants[] = {
      {"file is a symlink",
       [](const host_fixture& host) {
         mkdir(host.path("/run").c_str(), 0755);
         mkdir(host.path("/run/vek").c_str(), 0700);
         host.write("/victim", "precious\n");
         if (symlink(host.path("/victim").c_str(), host.path("/run/vek/msr_backup.txt").c_str()) != 0)
           ADD_FAILURE();
       }},
      {"folder is a symlink",
       [](const host_fixture& host) {
         mkdir(host.path("/run").c_str(), 0755);
         mkdir(host.path("/elsewhere").c_str(), 0700);
         host.write("/victim", "precious\n");
         if (symlink(host.path("/elsewhere").c_str(), host.path("/run/vek").c_str()) != 0) ADD_FAILURE();
       }},
      {"folder writable by others",
       [](const host_fixture& host) {
         mkdir(host.path("/run").c_str(), 0755);
         mkdir(host.path("/run/vek").c_str(), 0700);
         chmod(host.path("/run/vek").c_str(), 0777);
         host.write("/victim", "precious\n");
       }},
      {"file with a second hard link",
       [](const host_fixture& host) {
         mkdir(host.path("/run").c_str(), 0755);
         mkdir(host.path("/run/vek").c_str(), 0700);
         host.write("/victim", "precious\n");
         if (link(host.path("/victim").c_str(), host.path("/run/vek/msr_backup.txt").c_str()) != 0)
           ADD_FAILURE();
       }},
  };
  for (const plant& p : plants) {
    host_fixture host("amd-zen3");
    msr_settings_guard on;
    host.set_msr(0, 0xC0011020, 42);
    p.setup(host);
    std::string why;
    EXPECT_EQ(open_msr_backup(true, &why), -1) << p.what;
    EXPECT_FALSE(why.empty()) << p.what;
    const std::string text = run_logged(apply_msr_tuning);
    EXPECT_NE(text.find("Cannot keep MSR backup"), std::string::npos) << p.what << "\n" << text;
    EXPECT_EQ(host.read("/victim"), "precious\n") << p.what;
    EXPECT_EQ(host.msr(0, 0xC0011020), 42u) << p.what << ": no register changes without a backup";
    const std::string restored = run_logged(restore_msrs);
    EXPECT_NE(restored.find("Cannot read MSR backup"), std::string::npos) << p.what;
    EXPECT_EQ(host.msr(0, 0xC0011020), 42u) << p.what;
  }
}

TEST(MsrTuning, CpuCountFromDevFolders) {
  host_fixture host;
  EXPECT_EQ(msr_cpu_count(), 1) << "no /dev/cpu";
  host.write("/dev/cpu/0/msr", "");
  host.write("/dev/cpu/12/msr", "");
  host.write("/dev/cpu/microcode", "");  // not a folder
  host.write("/dev/cpu/x1/msr", "");     // not a number
  EXPECT_EQ(msr_cpu_count(), 2);
}
