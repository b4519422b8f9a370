// A line from the pool taken as a reply: the verdict on a submitted share (accepted, rejected with
// its reason), keep-alives, unknown ids, then the same line through the connection's reply handler
// in the dialect chosen by the first byte.
#include <string>

#include "fuzz_support.h"
#include "net/share_result.h"
#include "net/stratum_ctx.h"
#include "net/work.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t control = in.byte();
  fuzz::reset_settings(fuzz::dialect_of(control), control & 0x80);
  const std::string line = in.rest();

  const pool_reply reply = classify_pool_reply(line.c_str());
  if (reply.kind != reply_kind::verdict) FUZZ_CHECK(!reply.accepted && !reply.has_reason);
  if (reply.accepted) FUZZ_CHECK(!reply.has_reason);
  if (!reply.has_reason) FUZZ_CHECK(reply.reason.empty());
  if (reply.kind == reply_kind::unknown_id) FUZZ_CHECK(!reply.id_text.empty());
  // A reply is classified from its text alone.
  const pool_reply again = classify_pool_reply(line.c_str());
  FUZZ_CHECK(again.kind == reply.kind && again.accepted == reply.accepted && again.reason == reply.reason);

  stratum_ctx ctx(control & 0x40 ? "DevFee" : "User",
                  control & 0x40 ? connection_role::fee : connection_role::user);
  stratum_handle_response(&ctx, line.c_str());
  return 0;
}
