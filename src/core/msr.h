// Model-specific register tuning for AMD Zen processors: save, apply and restore at exit.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct msr_entry {
  uint32_t reg;
  uint64_t value;
  uint64_t mask;  // bits of reg that value replaces
};

enum class msr_generation { none, intel, zen12, zen3, zen45 };

// Vendor and family from /proc/cpuinfo as the tuning needs them.
struct cpu_vendor_info {
  bool intel = false;
  bool amd = false;
  int family = -1;
  int model = -1;
};
cpu_vendor_info read_cpu_vendor();
msr_generation msr_generation_for(const cpu_vendor_info& cpu);
const std::array<msr_entry, 5>& msr_table(msr_generation generation);  // zen12, zen3 or zen45
const char* msr_generation_name(msr_generation generation);            // "Zen3", ...

// (old AND NOT mask) OR (value AND mask).
constexpr uint64_t msr_new_value(uint64_t old, const msr_entry& entry) {
  return (old & ~entry.mask) | (entry.value & entry.mask);
}

// Entries of /dev/cpu that are folders with a decimal name; 1 when there are none.
int msr_cpu_count();

// Where the old register values are kept between start and exit: a folder only the owner (root in
// production) may use, under the host root.
std::string msr_backup_dir();
std::string msr_backup_path();

// Opens the backup file without following links, creating its folder (0700) for writing. Refuses a
// folder or file that is a link, not owned by this user, writable by others, or not a plain file.
// Returns the descriptor or -1 with *why set.
int open_msr_backup(bool for_write, std::string* why);

// With --use-msr: saves and rewrites the registers of every CPU (Intel: switches --use-msr off).
void apply_msr_tuning();
// Exit path: writes every saved value back and logs the restore line.
void restore_msrs();
