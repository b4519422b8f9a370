// CPU probes: CPUID access, model lines, NUMA layout, core and thread counts, SIMD features.
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <utility>

#include "core/handles.h"
#include "core/host_files.h"
#include "core/log.h"
#include "core/probe.h"

namespace {
// Null means read_cpuid uses the processor's own instruction; set_cpuid_reader is the only writer.
cpuid_reader current_reader = nullptr;

// Green YES or red NO in ANSI colour codes, reset afterwards, for the SIMD report lines.
const char* yes_no(bool value) { return value ? "\033[32mYES\033[0m" : "\033[31mNO\033[0m"; }

bool begins_with(const char* line, const char* prefix) {
  return strncmp(line, prefix, strlen(prefix)) == 0;
}

// The number after the first ':' of a cpuinfo line, or -1.
int field_number(const char* line) {
  // strtol skips the blanks after the colon, so "processor\t: 3" gives 3; a colon followed by no
  // digits gives -1.
  const char* colon = strchr(line, ':');
  if (!colon) return -1;
  char* end = nullptr;
  long value = strtol(colon + 1, &end, 10);
  return end == colon + 1 ? -1 : static_cast<int>(value);
}

// First number of a kernel CPU list such as "0-3,8-11"; -1 when empty.
int first_cpu_of_list(const std::string& list) {
  const char* text = list.c_str();
  while (*text == ' ' || *text == '\t') text++;
  char* end = nullptr;
  // strtol stops at the first '-' or ',', so "0-3,8-11" gives 0; a node without CPUs has a blank
  // cpulist and gives -1.
  long value = strtol(text, &end, 10);
  return end == text ? -1 : static_cast<int>(value);
}
}  // namespace

cpuid_registers native_cpuid(uint32_t leaf, uint32_t subleaf) {
  cpuid_registers r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

void set_cpuid_reader(cpuid_reader reader) { current_reader = reader; }

cpuid_registers read_cpuid(uint32_t leaf, uint32_t subleaf) {
  return current_reader ? current_reader(leaf, subleaf) : native_cpuid(leaf, subleaf);
}

std::vector<int> numa_first_cpus() {
  std::vector<int> nodes;
  const std::string base = host_path("/sys/devices/system/node");
  DIR* dir = opendir(base.c_str());
  if (!dir) return nodes;
  while (struct dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, "node", 4) != 0) continue;
    const char* digits = entry->d_name + 4;
    // Only entries named node followed by nothing but digits count; every other directory entry is
    // skipped.
    if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits)) continue;
    const size_t node = strtoul(digits, nullptr, 10);
    // Node numbers of 4096 or more are ignored, which bounds the vector's size.
    if (node >= 4096) continue;
    // readdir gives no order, so the vector grows to the highest node seen; numbers never listed
    // keep -1, as do nodes whose cpulist cannot be read.
    if (nodes.size() <= node) nodes.resize(node + 1, -1);
    std::string list;
    const std::string file = "/sys/devices/system/node/" + std::string(entry->d_name) + "/cpulist";
    if (read_host_file(file.c_str(), list, 4096)) nodes[node] = first_cpu_of_list(list);
  }
  closedir(dir);
  return nodes;
}

int numa_node_count() { return static_cast<int>(numa_first_cpus().size()); }

void cpu_model_line(int cpu) {
  owned_file file_owner(fopen(host_path("/proc/cpuinfo").c_str(), "r"));
  FILE* file = file_owner.get();
  if (!file) {
    perror("fopen");
    return;
  }
  char line[1024];
  // current is the processor block being read: each processor line sets it, and only a model name
  // line inside cpu's block is logged, the first ending the search; nothing is logged if cpu has
  // none.
  int current = -1;
  while (fgets(line, sizeof line, file)) {
    if (begins_with(line, "processor")) current = field_number(line);
    if (current != cpu || !strstr(line, "model name")) continue;
    const char* value = strstr(line, ": ");
    if (!value) continue;
    std::string model(value + 2);
    while (!model.empty() && (model.back() == '\n' || model.back() == '\r')) model.pop_back();
    log_printf(LOG_HIGHLIGHT, "CPU %d Model: %s", cpu, model.c_str());
    break;
  }
}

void report_numa_and_model() {
  const std::vector<int> nodes = numa_first_cpus();
  if (nodes.empty()) {
    cpu_model_line(0);
    return;
  }
  log_printf(LOG_INFO, "System has %d NUMA node(s)", static_cast<int>(nodes.size()));
  for (size_t node = 0; node < nodes.size(); node++) {
    // The logged count includes nodes holding -1, which are then skipped with no node line and no
    // model.
    if (nodes[node] < 0) continue;
    log_printf(LOG_INFO, "NUMA node %d contains CPU %d", static_cast<int>(node), nodes[node]);
    cpu_model_line(nodes[node]);
  }
}

core_counts read_core_counts() {
  core_counts counts;
  owned_file file_owner(fopen(host_path("/proc/cpuinfo").c_str(), "r"));
  FILE* file = file_owner.get();
  if (!file) {
    perror("fopen");
  } else {
    std::set<std::pair<int, int>> cores;
    char line[256];
    int package = -1;
    bool line_start = true;
    while (fgets(line, sizeof line, file)) {
      // Only the start of a line names a field; the rest of an over-long line is skipped.
      const bool at_start = line_start;
      // A chunk without a newline means fgets filled the 256-byte buffer, so the next chunk
      // continues the same line; a 600-character flags line arrives in three chunks and only the
      // first is examined.
      line_start = strchr(line, '\n') != nullptr;
      if (!at_start) continue;
      if (begins_with(line, "physical id")) {
        package = field_number(line);
      } else if (begins_with(line, "processor")) {
        counts.logical_threads++;
      } else if (begins_with(line, "core id")) {
        const int core = field_number(line);
        // Hyperthreads share a (package, core) pair, so two processors on package 0 core 1 count
        // once; without physical id lines package stays -1 and no core is counted.
        if (package >= 0 && core >= 0 && cores.size() < 256) cores.insert({package, core});
      }
    }
    counts.physical_cores = static_cast<int>(cores.size());
  }
  return counts;
}

core_counts count_cores() {
  const core_counts counts = read_core_counts();
  log_printf(LOG_HIGHLIGHT, "Physical cores: %d", counts.physical_cores);
  log_printf(LOG_HIGHLIGHT, "Logical threads: %d", counts.logical_threads);
  return counts;
}

simd_features read_simd_features() {
  // Leaf 1 holds the SSE to AVX bits in EDX and ECX, leaf 7 subleaf 0 the AVX2 and AVX-512 bits in
  // EBX; each field is one bit shifted down and masked.
  const cpuid_registers leaf1 = read_cpuid(1, 0);
  const cpuid_registers leaf7 = read_cpuid(7, 0);
  simd_features f;
  f.sse = leaf1.edx >> 25 & 1;
  f.sse2 = leaf1.edx >> 26 & 1;
  f.sse3 = leaf1.ecx & 1;
  f.ssse3 = leaf1.ecx >> 9 & 1;
  f.sse41 = leaf1.ecx >> 19 & 1;
  f.sse42 = leaf1.ecx >> 20 & 1;
  f.avx = leaf1.ecx >> 28 & 1;
  f.avx2 = leaf7.ebx >> 5 & 1;
  f.avx512f = leaf7.ebx >> 16 & 1;
  f.avx512dq = leaf7.ebx >> 17 & 1;
  f.avx512vl = leaf7.ebx >> 31 & 1;
  return f;
}

simd_features check_simd(bool cpu_mining) {
  (void)cpu_mining;  // the minimum itself is enforced by start-up, which knows the mode
  const simd_features f = read_simd_features();
  log_printf(LOG_HIGHLIGHT, "SIMD Capabilities:");
  log_printf(LOG_HIGHLIGHT, "  SSE: %s SSE2: %s SSE3: %s SSSE3: %s SSE4.1: %s SSE4.2: %s",
             yes_no(f.sse), yes_no(f.sse2), yes_no(f.sse3), yes_no(f.ssse3), yes_no(f.sse41),
             yes_no(f.sse42));
  log_printf(LOG_HIGHLIGHT, "  AVX: %s AVX2: %s AVX512F: %s AVX512DQ: %s AVX512VL: %s",
             yes_no(f.avx), yes_no(f.avx2), yes_no(f.avx512f), yes_no(f.avx512dq),
             yes_no(f.avx512vl));
  return f;
}
