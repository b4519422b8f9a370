// VEK_DISABLE_AUTOTUNE, VEK_FORCE_* and VEK_LOG_FORCE, read per GPU.
#include "gpu/overrides.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// NAME_GPU<n> first, then NAME.
const char* lookup_for(const char* name, int device_index, gpu_env_lookup lookup) {
  char specific[64];
  snprintf(specific, sizeof specific, "%s_GPU%d", name, device_index);
  const char* value = lookup(specific);
  return value ? value : lookup(name);
}

bool truthy(const char* value) {
  return value && (strcmp(value, "1") == 0 || strcasecmp(value, "on") == 0 ||
                   strcasecmp(value, "yes") == 0 || strcasecmp(value, "true") == 0);
}

// The whole string must be a decimal integer that fits an int; otherwise `fallback`.
int whole_int(const char* value, int fallback) {
  if (!value || !*value) return fallback;
  errno = 0;
  char* end = nullptr;
  const long v = strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || v < -2147483647L || v > 2147483647L) return fallback;
  return static_cast<int>(v);
}

// Unsigned decimal, whole string (no sign).
bool whole_u64(const char* value, uint64_t* out) {
  if (!value || *value < '0' || *value > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(value, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

gpu_overrides gpu_read_overrides(int device_index, gpu_env_lookup lookup) {
  gpu_overrides o;
  auto get = [&](const char* name) { return lookup_for(name, device_index, lookup); };
  o.disable_autotune = truthy(get("VEK_DISABLE_AUTOTUNE"));
  o.threads_per_block = whole_int(get("VEK_FORCE_TPB"), -1);
  if (o.threads_per_block > 0) o.manual = true;
  o.blocks = whole_int(get("VEK_FORCE_BLOCKS"), -1);
  if (o.blocks > 0) o.manual = true;
  uint64_t hashes = 0;
  if (whole_u64(get("VEK_FORCE_HASHES"), &hashes) && hashes != 0) {
    o.hashes = hashes;
    o.force_hashes = true;
    o.manual = true;
  }
  if (truthy(get("VEK_FORCE_SHARED"))) {
    o.shared = true;
    o.manual = true;
  }
  o.smem_per_thread = whole_int(get("VEK_FORCE_SMEM_PER_THREAD"), 0);
  const int bytes = whole_int(get("VEK_FORCE_SHARED_BYTES"), 0);
  if (bytes > 0) {
    o.shared_bytes = bytes;
    o.shared = true;
  } else if (o.smem_per_thread > 0 && o.threads_per_block > 0 &&
             static_cast<long long>(o.smem_per_thread) * o.threads_per_block <= 2147483647LL) {
    o.shared_bytes = o.smem_per_thread * o.threads_per_block;
    o.shared = true;
  }
  o.log_force = truthy(get("VEK_LOG_FORCE"));
  return o;
}

const char* gpu_process_env(const char* name) { return getenv(name); }

void gpu_apply_override_defaults(gpu_overrides& o, int default_threads, int default_blocks) {
  if (o.threads_per_block < 1) o.threads_per_block = default_threads;
  if (o.blocks < 1) o.blocks = default_blocks;
  if (o.shared_bytes < 0) o.shared_bytes = 0;
}
