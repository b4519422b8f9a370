// Host-file readers for the sensors and the API.
#include "monitor/sensor_files.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/handles.h"
#include "core/host_files.h"

namespace {

bool natural_less(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ie = i, je = j;
      while (ie < a.size() && isdigit(static_cast<unsigned char>(a[ie]))) ie++;
      while (je < b.size() && isdigit(static_cast<unsigned char>(b[je]))) je++;
      std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ie;
      j = je;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      i++;
      j++;
    }
  }
  return a.size() - i < b.size() - j;
}

bool read_head(const std::string& absolute_path, char* buffer, size_t size) {
  owned_file f_owner(fopen(host_path(absolute_path).c_str(), "r"));
  FILE* f = f_owner.get();
  if (f == nullptr) return false;
  size_t n = fread(buffer, 1, size - 1, f);
  buffer[n] = '\0';
  return n > 0;
}

}  // namespace

std::vector<std::string> list_host_dir(const char* absolute_dir) {
  std::vector<std::string> names;
  DIR* dir = opendir(host_path(absolute_dir).c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end(), natural_less);
  return names;
}

bool read_first_line(const std::string& absolute_path, std::string& line) {
  char buffer[256];
  if (!read_head(absolute_path, buffer, sizeof buffer)) return false;
  line = buffer;
  size_t end = line.find('\n');
  if (end != std::string::npos) line.resize(end);
  return true;
}

bool read_decimal(const std::string& absolute_path, long long& value) {
  char buffer[64];
  if (!read_head(absolute_path, buffer, sizeof buffer)) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(buffer, &end, 10);
  if (end == buffer || errno == ERANGE) return false;
  value = v;
  return true;
}

bool read_unsigned_decimal(const std::string& absolute_path, uint64_t& value) {
  char buffer[64];
  if (!read_head(absolute_path, buffer, sizeof buffer)) return false;
  const char* p = buffer;
  while (*p == ' ' || *p == '\t') p++;
  if (*p < '0' || *p > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(p, &end, 10);
  if (end == p || errno == ERANGE) return false;
  value = v;
  return true;
}
