// Rebuilding a PEPEPOW header with a miner thread's own extranonce2.
#include "net/pepew_job.h"

#include <span>
#include <vector>

#include "algo/pepew.h"
#include "net/stratum_ctx.h"
#include "net/work.h"

bool pepew_rebuild_from_connection(stratum_ctx* ctx, work& w, uint32_t xnonce2, uint8_t* hdr80) {
  mutex_lock guard(ctx->work_lock);
  if (ctx->job.job_id.empty() || ctx->job.job_id != w.job_id) return false;  // the job moved on; keep the work's header
  pepew_coinbase cb;
  cb.coinbase = std::span<const uint8_t>(ctx->job.coinbase.data(), ctx->job.coinbase.size());
  cb.xnonce2_offset = ctx->job.xnonce2_offset;
  cb.xnonce2_size = ctx->xnonce2_size;
  cb.merkle_branches = std::span<const std::array<uint8_t, 32>>(ctx->job.merkle.data(), ctx->job.merkle.size());
  if (!pepew_can_rebuild(cb)) return false;
  std::vector<uint8_t> bytes(ctx->xnonce2_size);
  if (!pepew_rebuild_header(cb, xnonce2, hdr80, bytes.data())) return false;
  w.xnonce2 = std::move(bytes);
  w.xnonce2_len = ctx->xnonce2_size;
  return true;
}
