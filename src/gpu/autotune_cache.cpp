// The autotuner's cache file: its name, text format, strict reading and atomic writing.
#include "gpu/autotune_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/host_files.h"

namespace {

// Longest number text parse_double accepts; the %g output written by the format is far shorter.
constexpr size_t max_number_text = 64;

// At most 11 characters, a sign plus 10 digits; digits add up in 64 bits, so "9999999999" cannot
// overflow and is then rejected by the range check, as is "2147483648". A lone "-" and a leading
// '+' fail.
bool parse_int32(std::string_view text, int32_t* value) {
  if (text.empty() || text.size() > 11) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  int64_t n = 0;
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
  }
  if (text[0] == '-') n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return false;
  *value = static_cast<int32_t>(n);
  return true;
}

// A finite number written as strtod reads it, the whole text and nothing else.
bool parse_double(std::string_view text, double* value) {
  if (text.empty() || text.size() > max_number_text) return false;
  // The character filter runs first, so strtod's extra forms are refused: leading spaces, "inf",
  // "nan" and hex text never reach it.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double parsed = strtod(copy.c_str(), &end);
  // Trailing text, overflow or underflow (ERANGE) and non-finite results all reject the value.
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

// One line "key=value" applied to the record; false when a known key's value is bad.
bool apply_line(std::string_view line, autotune_result* r) {
  // A trailing carriage return is dropped so a file saved with CRLF line endings still parses.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Split at the first '='; a value that holds another '=' then fails its number check.
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return true;
  const std::string_view key = line.substr(0, equals);
  const std::string_view value = line.substr(equals + 1);
  if (key == "threads_per_block") return parse_int32(value, &r->threads_per_block);
  if (key == "num_blocks") return parse_int32(value, &r->num_blocks);
  if (key == "batch_size") return parse_int32(value, &r->batch_size);
  if (key == "best_hashrate") return parse_double(value, &r->best_hashrate);
  if (key == "median_time") return parse_double(value, &r->median_time);
  if (key == "stddev_time") return parse_double(value, &r->stddev_time);
  if (key == "warp_fill") return parse_double(value, &r->warp_fill);
  return true;
}

bool write_all(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    // Short writes continue from where they stopped; EINTR retries, and a 0 return counts as
    // failure rather than looping.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string autotune_cache_file_name(std::string_view device_name, int major, int minor, int sms,
                                     int device_index) {
  std::string name;
  // Any other byte, '/' included, becomes '_', keeping the name a single path component. Example:
  // "Card X/2", 8, 6, 40 SMs, device 1 gives ".vek_autotune_Card_X_2_sm86_sms40_dev1.txt".
  for (char c : device_name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    name.push_back(keep ? c : '_');
  }
  if (name.empty()) name = "gpu";
  return ".vek_autotune_" + name + "_sm" + std::to_string(major) + std::to_string(minor) + "_sms" +
         std::to_string(sms) + "_dev" + std::to_string(device_index) + ".txt";
}

std::string autotune_cache_folder() {
  char target[4096];
  // readlink does not terminate the text, so only length bytes are used; a failed read falls back
  // to the working folder.
  const ssize_t length = readlink(host_path("/proc/self/exe").c_str(), target, sizeof target - 1);
  if (length <= 0) return ".";
  const std::string path(target, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A program in the root folder keeps "/" rather than an empty folder name.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string autotune_cache_path(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string autotune_cache_format(const autotune_result& r) {
  char text[512];
  // %g keeps six significant digits, so a hashrate of 12345678.9 is written as 1.23457e+07, which
  // parse_double reads back as 12345700.
  snprintf(text, sizeof text,
           "threads_per_block=%d\nnum_blocks=%d\nbatch_size=%d\nbest_hashrate=%g\nmedian_time=%"
           "g\nstddev_time=%g\n"
           "warp_fill=%g\n",
           r.threads_per_block, r.num_blocks, r.batch_size, r.best_hashrate, r.median_time,
           r.stddev_time, r.warp_fill);
  return text;
}

bool autotune_cache_parse(std::string_view text, autotune_result* result) {
  autotune_result r;
  // Keys absent from the text keep autotune_result's defaults, and a final line with no newline is
  // still applied.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (!apply_line(text.substr(0, end), &r)) return false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  *result = r;
  return true;
}

bool autotune_cache_usable(const autotune_result& r, int max_threads_per_block,
                           int64_t max_blocks) {
  return r.threads_per_block > 0 && r.num_blocks > 0 && r.batch_size > 0 &&
         r.threads_per_block <= max_threads_per_block && r.num_blocks <= max_blocks;
}

int64_t autotune_max_blocks(int sms, int max_threads_per_sm, int warp_size) {
  // Example: 68 SMs, 2,048 threads per SM and 32-thread warps give 4 x 68 x 64 = 17,408; a warp
  // size of 0 counts one block per SM.
  const int64_t per_sm = warp_size > 0 ? std::max(1, max_threads_per_sm / warp_size) : 1;
  return 4 * static_cast<int64_t>(std::max(1, sms)) * per_sm;
}

bool autotune_cache_read(const std::string& path, autotune_result* result) {
  // Non-blocking: a planted FIFO must not hang the GPU thread before the regular-file check.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info;
  std::string text;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<size_t>(info.st_size) <= autotune_cache_max_bytes;
  if (ok) {
    // One byte more than the bound, so a read that fills the buffer shows the file holds more than
    // the bound allows.
    char buffer[autotune_cache_max_bytes + 1];
    size_t total = 0;
    for (;;) {
      // Short reads continue until end of file, an error or a full buffer; EINTR retries.
      const ssize_t n = read(fd, buffer + total, sizeof buffer - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      if (total == sizeof buffer) break;
    }
    // The file may have grown since fstat.
    if (total > autotune_cache_max_bytes) ok = false;
    text.assign(buffer, total);
  }
  close(fd);
  // Parsing runs only on a regular file within the bound, and the descriptor is closed on every
  // path.
  return ok && autotune_cache_parse(text, result);
}

autotune_cache_write_outcome autotune_cache_write(const std::string& path,
                                                  const autotune_result& result) {
  // mkostemp creates a new file with mode 0600 in the target's folder, so the rename stays on one
  // file system and replaces the name itself rather than what a link there points to.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return {autotune_cache_write_status::open_failed, errno};
  autotune_cache_write_outcome outcome;
  if (!write_all(fd, autotune_cache_format(result)))
    outcome = {autotune_cache_write_status::write_failed, errno};
  else if (fchmod(fd, 0644) != 0)
    outcome = {autotune_cache_write_status::permissions_failed, errno};
  // A close error counts only when every earlier step succeeded; an earlier failure keeps its own
  // errno.
  if (close(fd) != 0 && outcome.status == autotune_cache_write_status::ok)
    outcome = {autotune_cache_write_status::write_failed, errno};
  // A file whose mode could not be set is still a good cache for this user (it stays 0600).
  const bool complete = outcome.status != autotune_cache_write_status::write_failed;
  if (complete && rename(temporary.c_str(), path.c_str()) != 0)
    outcome = {autotune_cache_write_status::write_failed, errno};
  // Only a write failure removes the temporary file: after open_failed none exists, and after
  // permissions_failed it has been renamed into place.
  if (outcome.status == autotune_cache_write_status::write_failed) unlink(temporary.c_str());
  return outcome;
}
