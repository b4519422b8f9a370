// Host probes against fixture trees: model lines, NUMA, cores, SIMD bits, virtualization, memory checks.
#include <gtest/gtest.h>

#include "core/host_report.h"
#include "core/probe.h"
#include "test_log_capture.h"
#include "test_probe_fixture.h"

namespace {
constexpr uint32_t hypervisor_bit = 1u << 31;

std::string captured(const std::function<void()>& run) {
  stream_capture out(stdout);
  run();
  return vek_test::strip_ansi(out.text());
}
}  // namespace

TEST(HostProbe, AmdTwoSocketReportsNodesModelsAndCores) {
  host_fixture host("amd-zen3");
  const std::string text = captured([] {
    report_numa_and_model();
    const core_counts counts = count_cores();
    EXPECT_EQ(counts.physical_cores, 4);  // two packages of two cores, SMT doubles the threads
    EXPECT_EQ(counts.logical_threads, 8);
  });
  EXPECT_NE(text.find("System has 2 NUMA node(s)"), std::string::npos) << text;
  EXPECT_NE(text.find("NUMA node 1 contains CPU 4"), std::string::npos) << text;
  EXPECT_NE(text.find("CPU 4 Model: AMD EPYC 7313P 16-Core Processor\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Physical cores: 4"), std::string::npos);
  EXPECT_NE(text.find("Logical threads: 8"), std::string::npos);
}

TEST(HostProbe, NumaLayoutEdgeCases) {
  host_fixture host("intel");
  // No node folder: NUMA unavailable, only CPU 0's model.
  std::string text = captured(report_numa_and_model);
  EXPECT_EQ(numa_node_count(), 0);
  EXPECT_EQ(text.find("NUMA node"), std::string::npos);
  EXPECT_NE(text.find("CPU 0 Model: Intel(R) Core(TM) i7-7700K CPU @ 4.20GHz"), std::string::npos);
  // A node without CPUs logs nothing but still counts toward the highest node.
  host.write("/sys/devices/system/node/node0/cpulist", "2-3,6\n");
  host.write("/sys/devices/system/node/node2/cpulist", "\n");
  EXPECT_EQ(numa_first_cpus(), (std::vector<int>{2, -1, -1}));
  text = captured(report_numa_and_model);
  EXPECT_NE(text.find("System has 3 NUMA node(s)"), std::string::npos);
  EXPECT_NE(text.find("NUMA node 0 contains CPU 2"), std::string::npos);
  EXPECT_EQ(text.find("NUMA node 2"), std::string::npos);
}

TEST(HostProbe, CoreCountingRules) {
  host_fixture host;
  struct row {
    const char* cpuinfo;
    int cores, threads;
  } rows[] = {
      // core id before any physical id is not counted
      {"processor\t: 0\ncore id\t\t: 0\nphysical id\t: 0\n", 0, 1},
      // same core seen twice (SMT sibling) counts once
      {"processor\t: 0\nphysical id\t: 0\ncore id\t\t: 3\nprocessor\t: 1\nphysical id\t: 0\n"
       "core id\t\t: 3\n",
       1, 2},
      // the same core id in two packages is two cores
      {"physical id\t: 0\ncore id\t\t: 1\nphysical id\t: 1\ncore id\t\t: 1\n", 2, 0},
      // a negative core id is ignored
      {"physical id\t: 0\ncore id\t\t: -1\n", 0, 0},
  };
  for (const row& r : rows) {
    host.write("/proc/cpuinfo", r.cpuinfo);
    core_counts counts;
    captured([&] { counts = count_cores(); });
    EXPECT_EQ(counts.physical_cores, r.cores) << r.cpuinfo;
    EXPECT_EQ(counts.logical_threads, r.threads) << r.cpuinfo;
  }
  std::string many;
  for (int core = 0; core < 300; core++)
    many += "processor\t: " + std::to_string(core) + "\nphysical id\t: 0\ncore id\t\t: " +
            std::to_string(core) + "\n";
  host.write("/proc/cpuinfo", many);
  core_counts counts;
  captured([&] { counts = count_cores(); });
  EXPECT_EQ(counts.physical_cores, 256) << "the pair table holds 256 entries";
  EXPECT_EQ(counts.logical_threads, 300);
}

TEST(HostProbe, SimdBitsAndMinimum) {
  host_fixture host;
  fake_cpuid_values values;
  values.leaf1_edx = 1u << 25 | 1u << 26;
  values.leaf1_ecx = 1u << 0 | 1u << 9 | 1u << 19 | 1u << 20 | 1u << 28;
  values.leaf7_ebx = 1u << 5 | 1u << 31;
  use_fake_cpuid(values);
  const std::string text = captured([] {
    const simd_features f = check_simd(true);
    EXPECT_TRUE(f.sse41 && f.avx2 && f.avx512vl);
    EXPECT_FALSE(f.avx512f || f.avx512dq);
  });
  EXPECT_NE(text.find("  SSE: YES SSE2: YES SSE3: YES SSSE3: YES SSE4.1: YES SSE4.2: YES"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  AVX: YES AVX2: YES AVX512F: NO AVX512DQ: NO AVX512VL: YES"),
            std::string::npos)
      << text;

  EXPECT_STREQ(simd_minimum_failure(true, true, false), "");
  EXPECT_STREQ(simd_minimum_failure(false, false, false),
               "Fatal: Sorry, SSE41 support is currently mandatory. Exiting.");
  EXPECT_STREQ(simd_minimum_failure(true, false, false),
               "Fatal: Sorry, AVX2 support is currently mandatory for CPU mining. Exiting.");
  EXPECT_STREQ(simd_minimum_failure(false, false, true), "") << "GPU-only runs skip the minimum";
}

TEST(HostProbe, VirtualizationTable) {
  struct row {
    bool hypervisor_bit;
    const char* product;  // nullptr: file absent
    const char* vendor;
    const char* scsi;
    const char* cpuinfo;
    const char* expected;
  } rows[] = {
      {true, "VMware Virtual Platform", nullptr, nullptr, nullptr, "hypervisor-present"},
      {false, "KVM", nullptr, nullptr, nullptr, "kvm/qemu"},
      {false, "Standard PC (Q35 + ICH9, 2009)", "QEMU", nullptr, nullptr, "kvm/qemu"},
      {false, "VirtualBox", nullptr, nullptr, nullptr, "virtualbox"},
      {false, "Virtual Machine", "Microsoft Corporation", nullptr, nullptr, "hyper-v"},
      {false, "BHYVE", nullptr, nullptr, nullptr, "bhyve"},
      {false, "X570 AORUS", "Gigabyte", "Vendor: VMware   Model: Virtual disk", nullptr, "vmware"},
      {false, nullptr, nullptr, nullptr, "flags : fpu sse2 hypervisor\nmodel name: QEMU", "kvm/qemu"},
      {false, nullptr, nullptr, nullptr, "flags : fpu sse2 hypervisor avx2", "unknown-hypervisor"},
      {false, "X570 AORUS", "Gigabyte", nullptr, "flags : fpu sse2 avx2", ""},
      {false, nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (const row& r : rows) {
    host_fixture host;
    fake_cpuid_values values;
    values.leaf1_ecx = r.hypervisor_bit ? hypervisor_bit : 0;
    use_fake_cpuid(values);
    if (r.product) host.write("/sys/class/dmi/id/product_name", std::string(r.product) + "\n");
    if (r.vendor) host.write("/sys/class/dmi/id/sys_vendor", std::string(r.vendor) + "\r\n");
    if (r.scsi) host.write("/proc/scsi/scsi", r.scsi);
    if (r.cpuinfo) host.write("/proc/cpuinfo", r.cpuinfo);
    EXPECT_EQ(probe_virtualization(), r.expected) << (r.product ? r.product : "(none)");
  }
}

TEST(HostProbe, VirtualizationLinesAndHypervisorBitNeedsLeaves) {
  host_fixture host("vm-kvm");
  fake_cpuid_values values;
  values.max_leaf = 0;  // bit set but no basic leaves: the bit is not trusted
  values.leaf1_ecx = hypervisor_bit;
  use_fake_cpuid(values);
  std::string text = captured([] { detect_virtualization(); });
  EXPECT_NE(text.find("Virtualization detected, hashrate may suffer: kvm/qemu"), std::string::npos);
  host.remove("/sys");
  host.write("/proc/cpuinfo", "flags : fpu avx2\n");
  text = captured([] { detect_virtualization(); });
  EXPECT_NE(text.find("No virtualization detected - running on metal :)"), std::string::npos);
}

TEST(HostProbe, ContainsIgnoringCase) {
  EXPECT_TRUE(contains_ci("Micro KVM box", "kvm"));
  EXPECT_TRUE(contains_ci("hyper-v", "HYPER-V"));
  EXPECT_FALSE(contains_ci("", "kvm"));
  EXPECT_FALSE(contains_ci("kvm", ""));
  EXPECT_FALSE(contains_ci("kv m", "kvm"));
}

TEST(HostProbe, MeminfoValues) {
  host_fixture host("amd-zen3");
  EXPECT_EQ(meminfo_value("MemAvailable"), 2097152);
  EXPECT_EQ(meminfo_value("HugePages_Free"), 4);
  EXPECT_EQ(meminfo_value("Nope"), -1);
  EXPECT_EQ(meminfo_value("Mem"), 32768000) << "the first line that begins with the key";
  host.remove("/proc/meminfo");
  EXPECT_EQ(meminfo_value("MemFree"), -1);
}

TEST(HostProbe, XelisMemoryCheckTable) {
  EXPECT_EQ(xel_hugepages_needed(12), 19);
  EXPECT_EQ(xel_hugepages_needed(1), 2);
  struct row {
    const char* meminfo;
    const char* expect_line;
    const char* forbid_line;
    const char* nr_hugepages_after;  // nullptr: untouched ("4\n")
  } rows[] = {
      {"MemAvailable: 2097151 kB\nHugePages_Total: 0\nHugePages_Free: 0\n",
       "Not enough free memory (need 2048 MB)", "hugepages (need", nullptr},
      {"MemAvailable: 2097152 kB\nHugePages_Total: 4\nHugePages_Free: 4\n",
       "Not enough hugepages (need 19, have 4). Attempting to increase...", "Not enough free memory",
       "19\n"},
      {"MemFree: 4194304 kB\nHugePages_Total: 30\nHugePages_Free: 19\n", "Enough hugepages available.",
       "Attempting", nullptr},
      {"MemTotal: 1 kB\nHugePages_Total: 30\nHugePages_Free: 19\n",
       "Failed to read free memory from /proc/meminfo", "Available RAM", nullptr},
      {"MemAvailable: 4194304 kB\nHugePages_Total: 30\n", "Failed to read hugepages info",
       "Available RAM", nullptr},
  };
  for (const row& r : rows) {
    host_fixture host("amd-zen3");
    host.write("/proc/meminfo", r.meminfo);
    const std::string text = captured([] { check_xel_memory(12); });
    EXPECT_NE(text.find(r.expect_line), std::string::npos) << r.meminfo << "\n" << text;
    EXPECT_EQ(text.find(r.forbid_line), std::string::npos) << r.meminfo << "\n" << text;
    EXPECT_EQ(host.read("/proc/sys/vm/nr_hugepages"), r.nr_hugepages_after ? r.nr_hugepages_after : "4\n");
  }
  host_fixture host("amd-zen3");
  host.remove("/proc/sys");
  const std::string text = captured([] { check_xel_memory(12); });
  EXPECT_NE(text.find("Failed to set nr_hugepages (try running as root)"), std::string::npos) << text;
}
