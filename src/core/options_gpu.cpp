// Option handlers for GPU lists, clocks and fans, GPU tuning values, the fee mode and CPU placement.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <vector>

#include "core/log.h"
#include "core/options_internal.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/usage.h"

namespace {

constexpr int max_selected_gpus = 12;
constexpr int max_gpu_index = 63;

// Keeps empty pieces: "" yields one empty piece, "a,,b" three with an empty middle, and a trailing
// separator a trailing empty piece; callers skip or reject them.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

// A whole decimal int with nothing else around it.
bool whole_int(const std::string& text, int* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long parsed = strtol(text.c_str(), &end, 10);
  // strtol skips leading blanks, so " 5" passes but "5 " does not; the lower bound stops at
  // -2147483647, so INT_MIN itself is refused.
  if (errno != 0 || *end != '\0' || parsed < -2147483647L || parsed > 2147483647L) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// Splits "A:B[:C[:D]]" into at least min and at most max whole numbers.
bool numbers_of(const std::string& entry, size_t min, size_t max, std::vector<int>* numbers) {
  // "0:1500:800" gives {0, 1500, 800}; "0:" fails because its empty second field is not a whole
  // int.
  std::vector<std::string> fields = split(entry, ':');
  if (fields.size() < min || fields.size() > max) return false;
  numbers->clear();
  for (const std::string& field : fields) {
    int value = 0;
    if (!whole_int(field, &value)) return false;
    numbers->push_back(value);
  }
  return true;
}

std::string number_or_unset(bool present, int value) {
  return present ? std::to_string(value) : std::string("unset");
}

}  // namespace

void apply_gpu_id_option(const char* argument) {
  // Clearing first means a later --gpu-id replaces the earlier list rather than extending it.
  settings.gpu_ids.clear();
  for (const std::string& piece : split(argument, ',')) {
    if (piece.empty()) continue;
    // Pieces past the twelfth are dropped without an error.
    if (static_cast<int>(settings.gpu_ids.size()) >= max_selected_gpus) break;
    // Only the leading digits of a piece count; an index outside 0..63 ends the process through
    // usage_error.
    long index = strtol(piece.c_str(), nullptr, 10);
    if (index < 0 || index > max_gpu_index) {
      log_printf(LOG_ERR, "Invalid GPU index: %ld", index);
      usage_error();
    }
    settings.gpu_ids.push_back(static_cast<int>(index));
  }
  log_printf(LOG_HIGHLIGHT, "Selected %d GPU(s):", static_cast<int>(settings.gpu_ids.size()));
  for (int id : settings.gpu_ids) log_printf(LOG_HIGHLIGHT, "  GPU %d", id);
}

void apply_gpu_oc_option(const char* argument) {
  if (argument[0] == '\0') {
    log_printf(LOG_WARNING, "No GPU clock settings provided.");
    return;
  }
  log_printf(LOG_WARNING, "Setting GPU core clocks from argument: %s", argument);
  for (const std::string& entry : split(argument, ',')) {
    std::vector<int> n;
    // A bad entry is logged and skipped while the rest of the list is still applied; n[0] indexes
    // gpu_clocks directly, hence its bound.
    if (!numbers_of(entry, 2, 4, &n) || n[0] < 0 || n[0] >= max_gpu_clock_records) {
      log_printf(LOG_ERR,
                 "Invalid format for oc settings: %s (expected GPU_INDEX:CORE_CLOCK[:MEM_CLOCK[:CORE_OFFSET]])",
                 entry.c_str());
      continue;
    }
    gpu_clock_record& record = settings.gpu_clocks[n[0]];
    record.gpu_index = n[0];
    record.core_clock = n[1];
    // "1:1500" stores core 1500, mem_clock -1 and offset 0, and the log shows the absent values as
    // "unset".
    record.mem_clock = n.size() > 2 ? n[2] : -1;
    record.core_offset = n.size() > 3 ? n[3] : 0;
    record.enabled = 1;
    log_printf(LOG_HIGHLIGHT, "Storing OC for GPU %d: core %d, mem %s, offset %s", n[0], n[1],
               number_or_unset(n.size() > 2, record.mem_clock).c_str(),
               number_or_unset(n.size() > 3, record.core_offset).c_str());
  }
}

void apply_gpu_fan_option(const char* argument) {
  if (argument[0] == '\0') {
    log_printf(LOG_WARNING, "No GPU fan settings provided.");
    return;
  }
  log_printf(LOG_WARNING, "Setting GPU fan speeds from argument: %s", argument);
  // fake_x is set before any entry is checked, so it stays set even when every entry is rejected.
  settings.fake_x = true;
  for (const std::string& entry : split(argument, ',')) {
    std::vector<int> n;
    // A speed outside 0..100 % is not something a fan can be set to.
    if (!numbers_of(entry, 2, 2, &n) || n[0] < 0 || n[0] >= max_gpu_clock_records || n[1] < 0 ||
        n[1] > 100) {
      log_printf(LOG_ERR, "Invalid format for oc settings: %s (expected FAN_INDEX:FANSPEED",
                 entry.c_str());
      continue;
    }
    // Only the index, fan speed and enabled flag are written, so clocks stored by --gpu-oc for the
    // same index are kept.
    settings.gpu_clocks[n[0]].gpu_index = n[0];
    settings.gpu_clocks[n[0]].fan_speed = n[1];
    settings.gpu_clocks[n[0]].enabled = 1;
    log_printf(LOG_HIGHLIGHT, "Storing Fan Speed for FAN %d: %d%%", n[0], n[1]);
  }
}

void apply_exp_threshold_option(const char* argument) {
  // Parsed with no end check; the negated range test below also rejects NaN, since every
  // comparison with NaN is false.
  float threshold = static_cast<float>(strtod(argument, nullptr));
  log_printf(LOG_WARNING, "Overriding exp threshold to %.2f", static_cast<double>(threshold));
  double widened = threshold;
  if (!(widened > 7.006492321624085e-46 && widened <= 2.0000001192092896)) {
    log_printf(LOG_ERR, "Ignoring Invalid exp-threshold: %.2f (must be 0 < t <= 2.0)", widened);
    return;
  }
  settings.exp_threshold = threshold;
}

void apply_batch_size_option(const char* argument) {
  long size = strtol(argument, nullptr, 10);
  // Clamped to 0..8192: "10000" becomes 8192 with a warning, and "-5" becomes 0 without one.
  if (size > 8192) {
    log_printf(LOG_WARNING, "BATCH SIZE set to max of 8192");
    size = 8192;
  }
  if (size < 0) size = 0;
  settings.batch_size = static_cast<int>(size);
  log_printf(LOG_INFO, "BATCH SIZE set to %d", settings.batch_size);
}

void apply_devfee_mode_option(const char* argument) {
  // In GPU mode the argument's value is not examined, so any non-empty text selects switch.
  if (settings.gpu_mode && argument[0] != '\0') {
    log_printf(LOG_INFO, "\033[38;5;214mDevFee mode is always switch for vek_gpu");
    settings.fee_switch_mode = true;
  } else if (strcasecmp(argument, "switch") == 0) {
    settings.fee_switch_mode = true;
    log_printf(LOG_INFO, "\033[38;5;214mDevFee mode set to: switch (default share-based)");
  } else if (strcasecmp(argument, "nonce") == 0) {
    settings.fee_switch_mode = false;
    log_printf(LOG_INFO, "\033[38;5;214mDevFee mode set to: nonce (CPU Hoohash only)");
  } else if (argument[0] != '\0') {
    log_printf(LOG_ERR, "Invalid --devfee_mode value '%s'. Must be 'switch' or 'nonce'", argument);
    cleanup_and_exit(1);
  } else {
    log_printf(LOG_ERR, "--devfee_mode requires an argument (switch or nonce)");
    cleanup_and_exit(1);
  }
}

void apply_cpu_affinity_option(const char* argument) {
  // "0x30" is read as the hexadecimal digits "30"; anything else is read as decimal.
  bool hex = argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X');
  const char* digits = hex ? argument + 2 : argument;
  char* end = nullptr;
  errno = 0;
  // strtoull itself accepts a leading sign or blanks, which the check below refuses explicitly; an
  // empty digit string, trailing text or overflow also ends in usage_error.
  uint64_t mask = strtoull(digits, &end, hex ? 16 : 10);
  // A mask that is not a number is a mistake, not a request for every CPU.
  if (end == digits || *end != '\0' || errno == ERANGE || *digits == '-' || *digits == '+' ||
      isspace(static_cast<unsigned char>(*digits)))
    usage_error();
  // Mask of the machine's CPUs: 4 CPUs give 0xF, a count of 0 or below counts as one CPU, and 64
  // or more uses all ones because shifting by 64 is undefined.
  uint64_t all = cpu_count >= 64 ? ~0ull : (1ull << (cpu_count > 0 ? cpu_count : 1)) - 1;
  // Bits beyond the machine, or no bit at all, cannot be bound to: use every CPU instead.
  if ((mask & ~all) != 0 || mask == 0) mask = all;
  // For example, 0x30 on 4 CPUs has bits beyond 0xF, so the stored mask becomes 0xF.
  settings.cpu_affinity = mask;
  settings.cpu_affinity_given = true;
}
