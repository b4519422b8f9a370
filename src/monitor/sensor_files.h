// Small readers of host files (through the host root) shared by the sensor sources and the API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Entry names of a host directory, "." names skipped, in natural order (hwmon2 before hwmon10).
std::vector<std::string> list_host_dir(const char* absolute_dir);
// The first line of a host file without its line feed.
bool read_first_line(const std::string& absolute_path, std::string& line);
// One (optionally signed) decimal integer at the start of a host file, blanks allowed before it.
bool read_decimal(const std::string& absolute_path, long long& value);
bool read_unsigned_decimal(const std::string& absolute_path, uint64_t& value);
