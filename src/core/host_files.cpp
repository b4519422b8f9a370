// Host file access with a root prefix: the one place that turns /proc, /sys and /dev paths into real ones.
#include "core/handles.h"
#include "core/host_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {
std::string& root_storage() {
  static std::string root = [] {
    const char* env = getenv("VEK_HOST_ROOT");
    return std::string(env ? env : "");
  }();
  return root;
}
}  // namespace

void set_host_root(const std::string& root) {
  std::string trimmed = root;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  root_storage() = trimmed;
}

const std::string& host_root() { return root_storage(); }

std::string host_path(const char* absolute_path) { return root_storage() + absolute_path; }

std::string host_path(const std::string& absolute_path) { return root_storage() + absolute_path; }

bool read_host_file(const char* absolute_path, std::string& out, size_t max_bytes) {
  out.clear();
  owned_file file_owner(fopen(host_path(absolute_path).c_str(), "rb"));
  FILE* file = file_owner.get();
  if (!file) return false;
  char buffer[4096];
  while (out.size() < max_bytes) {
    size_t want = std::min(sizeof(buffer), max_bytes - out.size());
    size_t got = fread(buffer, 1, want, file);
    if (got == 0) break;
    out.append(buffer, got);
  }
  return true;
}
