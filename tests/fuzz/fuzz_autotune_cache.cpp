// The autotuner's cache file, which anyone able to write the program's folder can plant: the
// parser, the usability check and the file name built from the driver's device name.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "gpu/autotune_cache.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  autotune_result parsed;
  if (autotune_cache_parse(text, &parsed)) {
    // What the parser accepts, the writer writes back the same way.
    autotune_result again;
    FUZZ_CHECK(autotune_cache_parse(autotune_cache_format(parsed), &again));
    FUZZ_CHECK(again.threads_per_block == parsed.threads_per_block &&
               again.num_blocks == parsed.num_blocks && again.batch_size == parsed.batch_size);
    if (autotune_cache_usable(parsed, 1024, 4 * 68 * 64))
      FUZZ_CHECK(parsed.threads_per_block > 0 && parsed.threads_per_block <= 1024 &&
                 parsed.num_blocks > 0 && parsed.num_blocks <= 4 * 68 * 64 &&
                 parsed.batch_size > 0);
  }
  const std::string name = autotune_cache_file_name(text.substr(0, 256), 8, 6, 68, 0);
  FUZZ_CHECK(name.find('/') == std::string::npos && name.rfind(".vek_autotune_", 0) == 0);
  return 0;
}
