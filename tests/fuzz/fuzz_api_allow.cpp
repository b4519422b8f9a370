// The API's allow list and bind address from the user's --api-bind / --api-allow text.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "monitor/api_access.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<api_allow_entry> table = parse_api_allow_list(text);
  size_t elements = 1;
  for (char c : text) elements += c == ',';
  FUZZ_CHECK(table.size() <= elements);
  for (const api_allow_entry& entry : table) {
    // A mask is a prefix of ones, and the address holds no bit outside it.
    FUZZ_CHECK((~entry.mask & (~entry.mask + 1)) == 0);
    FUZZ_CHECK((entry.address & ~entry.mask) == 0);
    FUZZ_CHECK(api_client_allowed(table, entry.address));
    FUZZ_CHECK(api_client_allowed(table, entry.address | ~entry.mask));
  }
  if (table.empty()) FUZZ_CHECK(!api_client_allowed(table, 0x7f000001));
  const std::string bind = api_bind_address(text);
  if (!bind.empty()) {
    in_addr parsed{};
    FUZZ_CHECK(inet_pton(AF_INET, bind.c_str(), &parsed) == 1);
  }
  return 0;
}
