// Hex text from pools and configuration decoded into a buffer of exactly the asked length: never a
// byte past it, and a full decode reads back as the same digits.
#include <cstring>
#include <string>
#include <vector>

#include "core/hex.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in(data, size);
  const size_t length = in.byte();
  const std::string text = in.rest();
  std::vector<unsigned char> out(length);
  const bool whole = hex2bin(out.data(), text.c_str(), length);
  const size_t digits = strlen(text.c_str());
  if (whole) {
    FUZZ_CHECK(digits >= 2 * length);
    const std::string back = bin2hex(out.data(), length);
    FUZZ_CHECK(back.size() == 2 * length);
    for (size_t i = 0; i < back.size(); i++)
      FUZZ_CHECK(back[i] == tolower(static_cast<unsigned char>(text[i])));
  } else {
    FUZZ_CHECK(length > 0);
  }
  std::vector<char> hex(2 * length + 1, '?');
  bin2hex(hex.data(), out.data(), length);
  FUZZ_CHECK(hex[2 * length] == '\0' && strlen(hex.data()) == 2 * length);
  return 0;
}
