// AMD Zen register tuning: pick the table, save the old values, apply, and write them back at exit.
#include "core/msr.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/host_files.h"
#include "core/log.h"
#include "core/settings.h"

namespace {
constexpr uint64_t all_bits = ~0ull;
constexpr uint64_t bit_25 = 0x0000000002000000ull;

const std::array<msr_entry, 5> zen12_table{{{0xC0011020, 0x0000000000000000ull, all_bits},
                                             {0xC0011021, 0x0000000000000040ull, all_bits},
                                             {0xC0011022, 0x0000000001510000ull, all_bits},
                                             {0xC001102B, 0x000000002000CC16ull, all_bits},
                                             {0xC0010015, 0x0000000000000000ull, bit_25}}};
const std::array<msr_entry, 5> zen3_table{{{0xC0011020, 0x0004480000000000ull, all_bits},
                                            {0xC0011021, 0x001C000200000040ull, all_bits},
                                            {0xC0011022, 0xC000000401570000ull, all_bits},
                                            {0xC001102B, 0x000000002000CC10ull, all_bits},
                                            {0xC0010015, 0x0000000000000000ull, bit_25}}};
const std::array<msr_entry, 5> zen45_table{{{0xC0011020, 0x0004400000000000ull, all_bits},
                                             {0xC0011021, 0x0004000000000040ull, all_bits},
                                             {0xC0011022, 0x8680000401570000ull, all_bits},
                                             {0xC001102B, 0x000000002040CC10ull, all_bits},
                                             {0xC0010015, 0x0000000000000000ull, bit_25}}};

std::string msr_device(int cpu) { return host_path("/dev/cpu/" + std::to_string(cpu) + "/msr"); }

bool read_msr(int cpu, uint32_t reg, uint64_t* value) {
  const std::string path = msr_device(cpu);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_printf(LOG_ERR, "Failed to open MSR for reading: %s (cpu %d msr 0x%X): %s\n", path.c_str(),
               cpu, reg, strerror(errno));
    return false;
  }
  ssize_t got = pread(fd, value, sizeof *value, static_cast<off_t>(reg));
  int saved_errno = errno;
  close(fd);
  if (got != static_cast<ssize_t>(sizeof *value)) {
    log_printf(LOG_ERR, "Failed to read MSR 0x%X on CPU %d: %s\n", reg, cpu,
               got < 0 ? strerror(saved_errno) : "short read");
    return false;
  }
  return true;
}

bool write_msr(int cpu, uint32_t reg, uint64_t value) {
  const std::string path = msr_device(cpu);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    log_printf(LOG_ERR, "Failed to open MSR for writing: %s (cpu %d msr 0x%X): %s\n", path.c_str(),
               cpu, reg, strerror(errno));
    return false;
  }
  ssize_t put = pwrite(fd, &value, sizeof value, static_cast<off_t>(reg));
  int saved_errno = errno;
  close(fd);
  if (put != static_cast<ssize_t>(sizeof value)) {
    log_printf(LOG_ERR, "Failed to write MSR 0x%X on CPU %d: %s\n", reg, cpu,
               put < 0 ? strerror(saved_errno) : "short write");
    return false;
  }
  return true;
}

bool all_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text; text++)
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

// A folder or file we keep register values in must be ours alone: a planted link or someone else's
// file could otherwise redirect the write or feed foreign values into the registers at exit.
bool owned_privately(const struct stat& info, bool directory, std::string* why) {
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    *why = directory ? "not a folder" : "not a plain file";
    return false;
  }
  if (info.st_uid != geteuid()) {
    *why = "owned by another user";
    return false;
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH)) {
    *why = "writable by others";
    return false;
  }
  if (!directory && info.st_nlink != 1) {
    *why = "has other links";
    return false;
  }
  return true;
}
}  // namespace

cpu_vendor_info read_cpu_vendor() {
  cpu_vendor_info cpu;
  FILE* file = fopen(host_path("/proc/cpuinfo").c_str(), "r");
  if (!file) return cpu;
  char line[256];
  while (fgets(line, sizeof line, file)) {
    if (strstr(line, "GenuineIntel")) {
      cpu.intel = true;
      break;
    }
    if (strstr(line, "AuthenticAMD")) {
      cpu.amd = true;
      continue;
    }
    if (!cpu.amd) continue;
    int number = 0;
    if (sscanf(line, "cpu family\t: %d", &number) == 1) cpu.family = number;
    if (sscanf(line, "model\t: %d", &number) == 1) cpu.model = number;
  }
  fclose(file);
  return cpu;
}

msr_generation msr_generation_for(const cpu_vendor_info& cpu) {
  if (cpu.intel) return msr_generation::intel;
  if (!cpu.amd) return msr_generation::none;
  if (cpu.family == 26) return msr_generation::zen45;
  if (cpu.family == 25) return msr_generation::zen3;
  return msr_generation::zen12;
}

const std::array<msr_entry, 5>& msr_table(msr_generation generation) {
  if (generation == msr_generation::zen45) return zen45_table;
  if (generation == msr_generation::zen3) return zen3_table;
  return zen12_table;
}

const char* msr_generation_name(msr_generation generation) {
  switch (generation) {
    case msr_generation::zen12: return "Zen1/2";
    case msr_generation::zen3: return "Zen3";
    case msr_generation::zen45: return "Zen4/5";
    default: return "";
  }
}

int msr_cpu_count() {
  DIR* dir = opendir(host_path("/dev/cpu").c_str());
  if (!dir) return 1;
  int count = 0;
  const std::string base = host_path("/dev/cpu/");
  while (struct dirent* entry = readdir(dir)) {
    if (!all_digits(entry->d_name)) continue;
    struct stat info;
    if (stat((base + entry->d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) count++;
  }
  closedir(dir);
  return count > 0 ? count : 1;
}

std::string msr_backup_dir() { return host_path("/run/vek"); }
std::string msr_backup_path() { return msr_backup_dir() + "/msr_backup.txt"; }

int open_msr_backup(bool for_write, std::string* why) {
  const std::string dir = msr_backup_dir();
  if (for_write && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = strerror(errno);
    return -1;
  }
  struct stat info;
  if (lstat(dir.c_str(), &info) != 0) {
    *why = strerror(errno);
    return -1;
  }
  if (S_ISLNK(info.st_mode)) {
    *why = "folder is a link";
    return -1;
  }
  if (!owned_privately(info, true, why)) return -1;
  const std::string path = msr_backup_path();
  int flags = (for_write ? O_WRONLY | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) {
    *why = errno == ELOOP ? "file is a link" : strerror(errno);
    return -1;
  }
  // Truncate only after the checks, so a file that is not ours is never emptied.
  if (fstat(fd, &info) != 0 || !owned_privately(info, false, why) ||
      (for_write && ftruncate(fd, 0) != 0)) {
    if (why->empty()) *why = strerror(errno);
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void apply_msr_tuning() {
  const msr_generation generation = msr_generation_for(read_cpu_vendor());
  if (generation == msr_generation::intel) {
    log_printf(LOG_HIGHLIGHT, "No INTEL MSR support currently, ignoring --use-msr");
    settings.use_msr = false;
    return;
  }
  if (generation == msr_generation::none) return;
  log_printf(LOG_HIGHLIGHT, "Setting %s MSRs", msr_generation_name(generation));
  const auto& table = msr_table(generation);
  const int cpus = msr_cpu_count();

  std::string why;
  int fd = open_msr_backup(true, &why);
  FILE* backup = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!backup) {
    if (fd >= 0) close(fd);
    log_printf(LOG_ERR, "Cannot keep MSR backup %s: %s", msr_backup_path().c_str(), why.c_str());
    return;
  }
  for (int cpu = 0; cpu < cpus; cpu++)
    for (const msr_entry& entry : table) {
      uint64_t old_value = 0;
      if (read_msr(cpu, entry.reg, &old_value))
        fprintf(backup, "%d 0x%X 0x%" PRIX64 "\n", cpu, entry.reg, old_value);
    }
  if (fclose(backup) != 0) {
    log_printf(LOG_ERR, "Cannot keep MSR backup %s: %s", msr_backup_path().c_str(), strerror(errno));
    return;
  }

  for (int cpu = 0; cpu < cpus; cpu++)
    for (const msr_entry& entry : table) {
      uint64_t old_value = 0;
      if (!read_msr(cpu, entry.reg, &old_value)) continue;
      write_msr(cpu, entry.reg, msr_new_value(old_value, entry));
    }
}

void restore_msrs() {
  std::string why;
  int fd = open_msr_backup(false, &why);
  FILE* backup = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!backup && fd >= 0) close(fd);
  if (!backup && why != strerror(ENOENT))
    log_printf(LOG_ERR, "Cannot read MSR backup %s: %s", msr_backup_path().c_str(), why.c_str());
  if (backup) {
    int cpu = 0;
    unsigned reg = 0;
    uint64_t value = 0;
    while (fscanf(backup, "%d 0x%X 0x%" SCNx64 "\n", &cpu, &reg, &value) == 3) {
      if (cpu < 0) break;
      if (!write_msr(cpu, reg, value))
        log_printf(LOG_ERR, "Failed to restore MSR 0x%X on CPU %d to 0x%" PRIX64 "\n", reg, cpu,
                   value);
    }
    fclose(backup);
  }
  log_printf(LOG_HIGHLIGHT, "Restoring MSRs to pre miner state");
}
