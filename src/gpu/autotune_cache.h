// The autotuner's cache file: one small key=value text file per GPU model and slot, next to the
// program. The file is outside input (anyone who can write that folder can plant one), so reading
// is bounded and strict, and writing replaces the file atomically.
#pragma once

#include <string>
#include <string_view>

#include "gpu/autotune_search.h"

// Reading stops here: a larger file is not ours.
constexpr size_t autotune_cache_max_bytes = 4096;

// ".vek_autotune_<name>_sm<major><minor>_sms<sms>_dev<index>.txt"; the name keeps letters, digits,
// '-' and '_' (anything else becomes '_'; an empty name is "gpu").
std::string autotune_cache_file_name(std::string_view device_name, int major, int minor, int sms,
                                     int device_index);
// The folder of the running program ("." when /proc/self/exe cannot be read).
std::string autotune_cache_folder();
// folder + '/' + name (no second '/' when the folder ends with one).
std::string autotune_cache_path(const std::string& folder, const std::string& name);

// The file's text for a result, lines in the fixed order.
std::string autotune_cache_format(const autotune_result& result);
// Parses a file's text. Lines without '=' and unknown keys are skipped; a known key whose value is
// not a whole number (integer keys, 32-bit) or a finite decimal number (the others) makes the
// whole text unusable (false). Later lines win over earlier ones.
bool autotune_cache_parse(std::string_view text, autotune_result* result);
// Whether a parsed record may be used on a device: threads per block, blocks and batch above 0,
// no larger a block than the device allows and no more blocks than a search could choose (a
// planted count of billions would make every launch endless).
bool autotune_cache_usable(const autotune_result& result, int max_threads_per_block,
                           int64_t max_blocks);
// The most blocks a search chooses: 4 x SMs x the most one-warp blocks an SM holds.
int64_t autotune_max_blocks(int sms, int max_threads_per_sm, int warp_size);

// Reads and parses the file: false when it is missing, not a regular file, larger than the bound
// or unparsable.
bool autotune_cache_read(const std::string& path, autotune_result* result);

enum class autotune_cache_write_status { ok, open_failed, permissions_failed, write_failed };
struct autotune_cache_write_outcome {
  autotune_cache_write_status status = autotune_cache_write_status::ok;
  int error = 0;  // errno of the failed step
};
// Writes the file through a new temporary file in the same folder, set to mode 0644 and renamed
// over the old one, so a reader never sees half a file and a planted link is replaced, not
// followed. permissions_failed: the file was still put in place (mode 0600).
autotune_cache_write_outcome autotune_cache_write(const std::string& path,
                                                  const autotune_result& result);
