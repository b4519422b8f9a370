// A --coinbase-addr value (Base58Check, from the command line or a configuration file): a refused
// address leaves no script; an accepted one becomes a pay-to-script-hash or pay-to-public-key-hash
// output script around its 20-byte hash.
#include <string>
#include <vector>

#include "core/options.h"
#include "fuzz_option_exits.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> argument(data, data + size);
  argument.push_back('\0');
  reset_options_state();
  bool refused = false;
  try {
    apply_option(opt_id_coinbase_addr, argument.data(), nullptr);
  } catch (const fuzz::refused_option& exit) {
    FUZZ_CHECK(exit.status == 1);
    refused = true;
  }
  const std::vector<uint8_t>& script = settings.coinbase_script;
  if (refused) {
    FUZZ_CHECK(script.empty());
  } else if (script.size() == 23) {
    FUZZ_CHECK(script[0] == 0xa9 && script[1] == 0x14 && script[22] == 0x87);
  } else {
    FUZZ_CHECK(script.size() == 25);
    FUZZ_CHECK(script[0] == 0x76 && script[1] == 0xa9 && script[2] == 0x14);
    FUZZ_CHECK(script[23] == 0x88 && script[24] == 0xac);
  }
  reset_options_state();
  return 0;
}
