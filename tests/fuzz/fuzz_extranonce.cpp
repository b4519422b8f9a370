// Extranonce values as a subscribe reply (index 1) or a set_extranonce request (index 0) give them:
// what is stored must be the decoded extranonce1 and an extranonce2 size the job builder can use.
#include <jansson.h>

#include <cstring>
#include <string>

#include "core/handles.h"
#include "core/hex.h"
#include "fuzz_support.h"
#include "net/session.h"
#include "net/stratum_ctx.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t control = in.byte();
  fuzz::reset_settings(fuzz::dialect_of(control), control & 0x80);
  const int index = (control >> 2) & 1;
  const std::string text = in.rest();
  json_error_t error;
  json_ref params(json_loadb(text.data(), text.size(), 0, &error));
  if (!params) return 0;

  stratum_ctx ctx("User", connection_role::user);
  if (!parse_extranonce(&ctx, params.get(), index)) {
    mutex_lock guard(ctx.work_lock);
    FUZZ_CHECK(ctx.xnonce1.empty() && ctx.xnonce1_size == 0 && ctx.xnonce2_size == 0);
    return 0;
  }
  const char* xnonce1 = json_string_value(json_array_get(params.get(), index));
  FUZZ_CHECK(xnonce1 != nullptr);
  const size_t bytes = strlen(xnonce1) / 2;
  mutex_lock guard(ctx.work_lock);
  FUZZ_CHECK(ctx.xnonce2_size >= 2 && ctx.xnonce2_size <= 32);
  FUZZ_CHECK(ctx.xnonce1_size == bytes && ctx.xnonce1.size() == bytes);
  // Whatever of the text is hex was decoded in place; the digits of the stored bytes match it.
  std::string decoded = bin2hex(ctx.xnonce1.data(), ctx.xnonce1.size());
  std::vector<unsigned char> again(bytes);
  if (hex2bin(again.data(), xnonce1, bytes)) {
    for (size_t i = 0; i < decoded.size(); i++)
      FUZZ_CHECK(decoded[i] == tolower(static_cast<unsigned char>(xnonce1[i])));
  }
  return 0;
}
