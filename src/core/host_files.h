// Every read or write of /proc, /sys and /dev goes through host_path, so tests can point the program at a
// fixture tree. The root is empty in production; VEK_HOST_ROOT or set_host_root changes it.
#pragma once

#include <string>

// Root prefix prepended to absolute host paths ("" = the real machine). Set before threads start.
void set_host_root(const std::string& root);
const std::string& host_root();

// host_path("/proc/cpuinfo") -> root + "/proc/cpuinfo".
std::string host_path(const char* absolute_path);
std::string host_path(const std::string& absolute_path);

// Reads a whole host file (up to max_bytes); false when it cannot be opened.
bool read_host_file(const char* absolute_path, std::string& out, size_t max_bytes = 1 << 20);
