// One line from a pool, handled as a request on a connection that is not connected to anything (its
// replies cannot be sent): set_difficulty, set_extranonce, notify of the dialect chosen by the first
// byte, reconnect, ping, show_message and the rest. The session starts with the extranonce sizes
// the second byte gives, as a subscribe reply would have set them.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "net/session.h"
#include "net/stratum_ctx.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in(data, size);
  const fuzz::dialect kind = fuzz::dialect_of(in.byte());
  const uint8_t sizes = in.byte();
  fuzz::reset_settings(kind, sizes & 0x80);
  const std::string line = in.rest();

  stratum_ctx ctx("User", connection_role::user);
  {
    mutex_lock guard(ctx.work_lock);
    ctx.xnonce1_size = sizes & 7;
    ctx.xnonce1.assign(ctx.xnonce1_size, 0xab);
    ctx.xnonce2_size = 2 + ((sizes >> 3) & 7);
    ctx.next_diff = 1.0;
    if (kind == fuzz::dialect::xelis) {
      memset(ctx.miner_work, '0', sizeof(ctx.miner_work));
      ctx.xelis_ready = true;
    }
  }
  // Two passes: a repeated job id keeps its extranonce2 counter, a new one starts it again.
  for (int pass = 0; pass < 2; pass++) {
    stratum_handle_method(&ctx, line);
    mutex_lock guard(ctx.work_lock);
    FUZZ_CHECK(ctx.xnonce1.size() == ctx.xnonce1_size);
    // A reconnect request resets the session, extranonces included.
    FUZZ_CHECK(ctx.xnonce2_size == 0 || (ctx.xnonce2_size >= 2 && ctx.xnonce2_size <= 32));
    FUZZ_CHECK(ctx.vek_header_len <= sizeof(ctx.vek_header));
    FUZZ_CHECK(ctx.vek_job_id[sizeof(ctx.vek_job_id) - 1] == '\0');
    if (!ctx.job.coinbase.empty()) {
      FUZZ_CHECK(ctx.job.coinbase.size() == ctx.job.coinbase_size);
      FUZZ_CHECK(ctx.job.xnonce2_offset + ctx.xnonce2_size <= ctx.job.coinbase.size());
      FUZZ_CHECK(static_cast<size_t>(ctx.job.merkle_count) == ctx.job.merkle.size());
    }
  }
  return 0;
}
