// Host probing at start-up: NUMA layout, CPU model, cores and threads, SIMD features, virtual machines,
// memory and huge pages. Files are read through host_path; CPUID through a replaceable reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct cpuid_registers {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
using cpuid_reader = cpuid_registers (*)(uint32_t leaf, uint32_t subleaf);
// The processor's own CPUID instruction.
cpuid_registers native_cpuid(uint32_t leaf, uint32_t subleaf);
// Replaces the CPUID source (tests); null restores the processor's own.
void set_cpuid_reader(cpuid_reader reader);
cpuid_registers read_cpuid(uint32_t leaf, uint32_t subleaf);

// NUMA nodes from /sys/devices/system/node: for each node number, its lowest CPU (-1: no CPUs).
// Empty when the kernel offers no NUMA information.
std::vector<int> numa_first_cpus();
// Highest node + 1, or 0 when NUMA is not available.
int numa_node_count();

// Logs "CPU %d Model: %s" for the first "model name" line in processor cpu's block of /proc/cpuinfo.
void cpu_model_line(int cpu);
// Logs the NUMA nodes with their first CPUs and models (or CPU 0's model without NUMA).
void report_numa_and_model();

struct core_counts {
  int physical_cores = 0;
  int logical_threads = 0;
};
// Counts distinct (physical id, core id) pairs (at most 256) and processors in /proc/cpuinfo.
core_counts read_core_counts();
// The same, and logs both counts.
core_counts count_cores();

struct simd_features {
  bool sse = false, sse2 = false, sse3 = false, ssse3 = false, sse41 = false, sse42 = false;
  bool avx = false, avx2 = false, avx512f = false, avx512dq = false, avx512vl = false;
};
simd_features read_simd_features();
// Logs the SIMD capability lines and returns the features.
simd_features check_simd(bool cpu_mining);

// Whether word occurs in text, ignoring case; false when either is empty.
bool contains_ci(const std::string& text, const std::string& word);
// "hypervisor-present", "kvm/qemu", "vmware", "virtualbox", "hyper-v", "bhyve", "unknown-hypervisor",
// or "" on bare metal. No logging.
std::string probe_virtualization();
// Runs the probe and logs the bare-metal or the virtual-machine line; returns the result.
std::string detect_virtualization();

// The number after "key:" on the first /proc/meminfo line that begins with key; -1 when missing.
long meminfo_value(const char* key);
// Huge pages XELIS needs for threads miners: trunc(threads * 1.5 + 1).
long xel_hugepages_needed(int threads);
// Checks free memory and huge pages for XELIS mining and raises nr_hugepages when short.
void check_xel_memory(int threads);
