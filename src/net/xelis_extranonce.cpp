// "mining.set_extranonce" of XELIS pools: a new extra nonce for the session's miner work. The
// work being mined on the connection is rebuilt with it at once; otherwise every later share
// would be computed over the old extra nonce and refused by the pool.
#include <jansson.h>

#include <cstring>
#include <ctime>

#include "core/log.h"
#include "core/runtime.h"
#include "net/connection_events.h"
#include "net/session.h"
#include "net/stratum_ctx.h"
#include "net/work.h"
#include "net/xelis_node_messages.h"

bool xelis_set_extranonce(stratum_ctx* ctx, json_t* params) {
  json_t* value = json_array_get(params, 0);
  const char* text = json_string_value(value);
  if (!text || json_string_length(value) != 64 || !node_is_hex(text)) {
    log_printf(LOG_ERR, "XELIS set_extranonce: the extra nonce must be 64 hex digits");
    return false;
  }
  bool has_job;
  {
    mutex_lock guard(ctx->work_lock);
    memcpy(ctx->miner_work + xel_work_extranonce_pos, text, 64);
    has_job = ctx->xelis_ready && !ctx->job.job_id.empty();
  }
  log_printf(LOG_INFO, "[%s] XELIS extra nonce set to %s", ctx->label(), text);
  if (!has_job) return true;
  const bool fee_ctx = ctx->role == connection_role::fee;
  const bool mined = fee_window_active.load() ? fee_ctx : !fee_ctx;
  bool rebuilt = false;
  {
    mutex_lock guard(current_work_lock);
    // The connection's own latest work (built and read on this thread) and the user's saved copy.
    if (ctx == &stratum && stratum_gen_work(ctx, ctx->work)) {
      ctx->work.is_devfee = 0;
      report_user_job_saved(ctx->work);
    }
    if (mined) {
      const int32_t devfee = fee_ctx ? 1 : 0;
      rebuilt = stratum_gen_work(ctx, current_work);
      if (rebuilt) {
        current_work.is_devfee = devfee;
        current_work_time = time(nullptr);
      }
    }
  }
  if (rebuilt) set_all_restart_flags();
  return true;
}
