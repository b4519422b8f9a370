// Memory probes: /proc/meminfo values and the XELIS free-memory and huge-page check.
#include <cstdio>
#include <cstring>

#include "core/handles.h"
#include "core/host_files.h"
#include "core/log.h"
#include "core/probe.h"

namespace {
constexpr long xel_min_available_kb = 2097151;  // 2 GiB - 1 kB: at or below this XELIS cannot run
// Used only in the shortage message; the test itself compares against xel_min_available_kb.
constexpr int xel_min_available_mb = 2048;
}  // namespace

// Compares key with the start of each line and stops at the first match, so a matching line with
// no number after its colon also gives -1; memory lines are in kB, huge page lines are plain
// counts.
long meminfo_value(const char* key) {
  owned_file file_owner(fopen(host_path("/proc/meminfo").c_str(), "r"));
  FILE* file = file_owner.get();
  if (!file) return -1;
  char line[256];
  long value = -1;
  const size_t key_length = strlen(key);
  while (fgets(line, sizeof line, file)) {
    if (strncmp(line, key, key_length) != 0) continue;
    const char* colon = strchr(line, ':');
    if (!colon || sscanf(colon + 1, "%ld", &value) != 1) value = -1;
    break;
  }
  return value;
}

// The double is truncated toward zero: 4 threads give 7 pages, 3 threads give 5 (from 5.5), 0
// threads give 1.
long xel_hugepages_needed(int threads) { return static_cast<long>(threads * 1.5 + 1); }

void check_xel_memory(int threads) {
  long available = meminfo_value("MemAvailable");
  if (available < 0) available = meminfo_value("MemFree");
  if (available < 0) {
    log_printf(LOG_ERR, "Failed to read free memory from /proc/meminfo\n");
    return;
  }
  const long free_pages = meminfo_value("HugePages_Free");
  const long total_pages = meminfo_value("HugePages_Total");
  if (free_pages < 0 || total_pages < 0) {
    log_printf(LOG_ERR, "Failed to read hugepages info from /proc/meminfo\n");
    return;
  }
  // available is in kB, so 4194304 kB logs 4096 MB.
  log_printf(LOG_INFO, "Available RAM: %ld MB", available / 1024);
  log_printf(LOG_INFO, "HugePages Total: %ld, Free: %ld", total_pages, free_pages);
  if (available <= xel_min_available_kb) {
    log_printf(LOG_ERR, "Not enough free memory (need %d MB)", xel_min_available_mb);
    return;
  }
  const long needed = xel_hugepages_needed(threads);
  if (free_pages >= needed) {
    log_printf(LOG_HIGHLIGHT, "Enough hugepages available.");
    return;
  }
  log_printf(LOG_INFO, "Not enough hugepages (need %ld, have %ld). Attempting to increase...",
             needed, free_pages);
  FILE* file = fopen(host_path("/proc/sys/vm/nr_hugepages").c_str(), "w");
  // The count written replaces the pool's total rather than adding to it; fprintf, fflush and
  // fclose are each checked, and any failure gives the error message.
  bool written = file != nullptr && fprintf(file, "%ld\n", needed) > 0 && fflush(file) == 0;
  if (file && fclose(file) != 0) written = false;
  if (!written)
    log_printf(LOG_ERR, "Failed to set nr_hugepages (try running as root)");
  else
    log_printf(LOG_HIGHLIGHT, "Increased hugepages. Check /proc/meminfo to verify.");
}
