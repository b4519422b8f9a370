// Cache preference and carveout choices for the mining kernel.
#include "gpu/kernel_cache.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "gpu/driver_api.h"

namespace {
// Longer override texts are not numbers or names we know.
constexpr size_t override_max = 32;

// Null, or text longer than override_max characters, is refused; strnlen reads at most
// override_max + 1 bytes.
bool bounded(const char* text) {
  return text != nullptr && strnlen(text, override_max + 1) <= override_max;
}
}  // namespace

// Strings are compared without regard to case. At most one of them can match, so the order of the
// checks does not matter.
int gpu_cache_preference(int capability, const char* override_text) {
  int preference =
      capability == 70 || capability == 75 ? cu::func_cache_prefer_equal : cu::func_cache_prefer_l1;
  if (!bounded(override_text)) return preference;
  if (strcasecmp(override_text, "prefer_l1") == 0) preference = cu::func_cache_prefer_l1;
  if (strcasecmp(override_text, "prefer_shared") == 0) preference = cu::func_cache_prefer_shared;
  if (strcasecmp(override_text, "prefer_equal") == 0) preference = cu::func_cache_prefer_equal;
  return preference;
}

const char* gpu_cache_preference_name(int preference) {
  switch (preference) {
    case cu::func_cache_prefer_l1:
      return "PreferL1";
    case cu::func_cache_prefer_shared:
      return "PreferShared";
    case cu::func_cache_prefer_equal:
      return "PreferEqual";
    default:
      return "PreferNone";
  }
}

// Rounds to the nearest step of 25, with halves going up. For example, 12 gives 0, 13 gives 25, 62
// gives 50 and 88 gives 100; negative values give 0.
int gpu_snap_carveout(long percent) {
  if (percent < 13) return 0;
  if (percent < 38) return 25;
  if (percent < 63) return 50;
  if (percent < 88) return 75;
  return 100;
}

int gpu_carveout(int capability, const char* override_text) {
  // For example, capability 70 gives 25, 86 gives 50, and 90 or above gives 0.
  const int fallback = capability == 70 ? 25 : capability < 90 ? 50 : 0;
  if (!bounded(override_text)) return fallback;
  char* end = nullptr;
  const long value = strtol(override_text, &end, 10);
  // Text with no leading digits, such as "abc", keeps the default. strtol itself skips leading
  // whitespace.
  if (end == override_text) return fallback;
  while (isspace(static_cast<unsigned char>(*end))) end++;
  // Trailing whitespace is accepted, but any other character after the number keeps the default,
  // so "50%" gives the fallback.
  if (*end != '\0') return fallback;
  // Out-of-range values saturate at LONG_MIN/LONG_MAX, which snap to 0 and 100 as they should.
  return gpu_snap_carveout(value);
}
