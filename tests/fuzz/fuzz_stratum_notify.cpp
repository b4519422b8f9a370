// The params of a job notification in each dialect, chosen by the first byte: HTN (simdjson, unsigned
// 64-bit header words), XELIS and bitcoin-style (PEPEPOW), each checked against what it stored.
#include <jansson.h>

#include <cstring>
#include <string>

#include "core/handles.h"
#include "fuzz_support.h"
#include "net/notify.h"
#include "net/stratum_ctx.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

namespace {

bool all_hex(const char* text, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in(data, size);
  const fuzz::dialect kind = fuzz::dialect_of(in.byte());
  const uint8_t sizes = in.byte();
  fuzz::reset_settings(kind, sizes & 0x80);
  const std::string params_text = in.rest();

  stratum_ctx ctx("User", connection_role::user);
  {
    mutex_lock guard(ctx.work_lock);
    ctx.xnonce1_size = sizes & 7;
    ctx.xnonce1.assign(ctx.xnonce1_size, 0xab);
    ctx.xnonce2_size = 2 + ((sizes >> 3) & 7);
    ctx.next_diff = 0.5;
    memset(ctx.miner_work, '0', sizeof(ctx.miner_work));
  }

  if (kind == fuzz::dialect::htn) {
    // The same params as a whole line through the fast path must agree with the params alone.
    bool stored = stratum_vek_notify(&ctx, params_text);
    mutex_lock guard(ctx.work_lock);
    FUZZ_CHECK(stored == ctx.vek_job_ready);
    if (!stored) return 0;
    FUZZ_CHECK(ctx.vek_header_len >= 8 && ctx.vek_header_len <= sizeof(ctx.vek_header));
    FUZZ_CHECK(ctx.vek_header_len % 8 == 0);
    FUZZ_CHECK(ctx.vek_job_id[sizeof(ctx.vek_job_id) - 1] == '\0');
    stratum_ctx whole("User", connection_role::user);
    const std::string line = "{\"id\":null,\"method\":\"mining.notify\",\"params\":" + params_text + "}";
    FUZZ_CHECK(stratum_vek_notify_line(&whole, line) == 1);
    mutex_lock whole_guard(whole.work_lock);
    FUZZ_CHECK(whole.vek_header == ctx.vek_header && whole.vek_header_len == ctx.vek_header_len);
    FUZZ_CHECK(strcmp(whole.vek_job_id, ctx.vek_job_id) == 0);
    return 0;
  }
  json_error_t error;
  json_ref params(json_loadb(params_text.data(), params_text.size(), 0, &error));
  if (!params) return 0;
  if (kind == fuzz::dialect::xelis) {
    const std::string before(ctx.miner_work + xel_work_extranonce_pos,
                             xel_miner_work_chars - xel_work_extranonce_pos);
    if (stratum_xelis_notify(&ctx, params.get())) {
      mutex_lock guard(ctx.work_lock);
      // The job fills the hash and timestamp; the extranonce and public key from subscribe stay.
      FUZZ_CHECK(before == std::string(ctx.miner_work + xel_work_extranonce_pos,
                                       xel_miner_work_chars - xel_work_extranonce_pos));
      FUZZ_CHECK(all_hex(ctx.miner_work + xel_work_timestamp_pos, 16));
      FUZZ_CHECK(ctx.job.diff == 0.5);
    }
    return 0;
  }
  for (int pass = 0; pass < 2; pass++) {
    if (!stratum_generic_notify(&ctx, params.get())) return 0;
    mutex_lock guard(ctx.work_lock);
    const stratum_job& job = ctx.job;
    const size_t coinb1 = strlen(json_string_value(json_array_get(params.get(), 2))) / 2;
    const size_t coinb2 = strlen(json_string_value(json_array_get(params.get(), 3))) / 2;
    // coinb1 | extranonce1 | extranonce2 | coinb2, the extranonce2 where the offset says.
    FUZZ_CHECK(job.coinbase.size() == coinb1 + ctx.xnonce1_size + ctx.xnonce2_size + coinb2);
    FUZZ_CHECK(job.coinbase_size == job.coinbase.size());
    FUZZ_CHECK(job.xnonce2_offset == coinb1 + ctx.xnonce1_size);
    FUZZ_CHECK(job.merkle.size() == json_array_size(json_array_get(params.get(), 4)));
    FUZZ_CHECK(job.job_id == json_string_value(json_array_get(params.get(), 0)));
  }
  return 0;
}
