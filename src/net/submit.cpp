// submit_upstream_work: routes a solved work to its connection, refuses stale and duplicate
// solutions and sends the dialect's submit line.
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/url_rules.h"
#include "net/gen_work.h"
#include "net/connection_events.h"
#include "net/pool_text.h"
#include "net/share_result.h"
#include "net/stratum_ctx.h"
#include "net/submit_dedup.h"
#include "net/submit_format.h"
#include "net/transport.h"
#include "net/work.h"
#include "net/work_ring.h"
#include "net/xelis_node.h"

namespace {
// Picks the connection for this work, or null when the work belongs to the other side of a
// fee-window switch (such a share can only be dropped, and says so).
stratum_ctx* route(const work& w, bool pepepow_texts) {
  const bool window = fee_window_active.load() != 0;
  if (window && w.is_devfee == 0) {
    log_printf(LOG_WARNING, pepepow_texts ? "Stale PEPEPOW work after pool switch, dropping share work has type USER."
                                          : "Stale work after pool switch, dropping share work has type USER.");
    return nullptr;
  }
  if (!window && w.is_devfee == 1) {
    log_printf(LOG_WARNING, pepepow_texts ? "Stale PEPEPOW work after pool switch, dropping share work has type DEVFEE."
                                          : "Stale work after pool switch, dropping share work has type DEVFEE.");
    return nullptr;
  }
  return window ? &devfee_ctx : &stratum;
}

// A verdict may arrive before the send returns, so the submit counts as waiting before it goes out.
bool send_or_report(stratum_ctx* ctx, const std::string& line, const char* failure) {
  if (settings.opt_debug) log_printf(LOG_DEBUG, "Submitting JSON: %s", line.c_str());
  ctx->awaiting_verdicts.fetch_add(1);
  if (stratum_send_line(ctx, line)) return true;
  // A session reset in between may already have cleared the count; it never goes below zero, or
  // the next session's first verdict would find no submit waiting.
  ctx->take_awaiting_verdict();
  log_printf(LOG_ERR, "%s", failure);
  return false;
}

// Job ids restart with every session, so a share of an ended session would be taken for another
// job of the next one: such a share is dropped, not sent.
bool from_ended_session(const stratum_ctx* ctx, const work& w, const std::string& job_id) {
  if (w.session_serial == ctx->session_serial.load()) return false;
  log_printf(LOG_WARNING, "Not submitting share for job %s: its pool session has ended",
             pool_text(job_id).c_str());
  return true;
}

// The duplicate rule: only the same (job, nonce) found twice is refused.
std::string htn_duplicate_key(const work& w) { return w.vek_job_id + ":" + htn_nonce_text(w.nonce); }

bool submit_htn(work& w) {
  stratum_ctx* ctx;
  if (settings.fee_switch_mode) {
    ctx = route(w, false);
    if (!ctx) return true;
    if (!recent_jobs_contains(recent_jobs_of(ctx), w.vek_job_id)) {
      log_printf(LOG_WARNING, "Not submitting stale share: job %s not in recent %d IDs for this pool",
                 pool_text(w.vek_job_id).c_str(), recent_jobs_window());
      return true;
    }
  } else {
    ctx = w.is_devfee == 1 ? &devfee_ctx : &stratum;
  }
  if (from_ended_session(ctx, w, w.vek_job_id)) return true;
  const std::string key = htn_duplicate_key(w);
  if (!settings.allow_double_solve && submitted_ids_contains(submitted_ids_of(ctx), key)) {
    duplicate_shares_refused.fetch_add(1);
    log_printf(LOG_WARNING, "Not submitting duplicate share for job %s (already submitted)",
               pool_text(w.vek_job_id).c_str());
    return true;
  }
  const std::string nonce = htn_nonce_text(w.nonce);
  const std::string hash = bytes_to_hex(w.pow_hash.data(), w.pow_hash.size());
  const double diff = htn_share_difficulty(w.pow_hash);
  last_share_diff = diff;
  w.sharediff = diff;
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "VEK submit: worker=%s job_id=%s nonce=%s pow_hash=%s", w.worker.c_str(),
               w.vek_job_id.c_str(), nonce.c_str(), hash.c_str());
  const std::string line = htn_submit_line(w);
  if (line.empty()) {
    log_printf(LOG_ERR, "Not submitting share for job %s: job id or worker cannot be sent",
               pool_text(w.vek_job_id).c_str());
    return true;
  }
  if (!send_or_report(ctx, line, "submit_upstream_work stratum_send_line failed (Hoohash)")) return false;
  // Recorded only once sent: a share whose send failed is retried, not taken for a duplicate.
  if (!settings.allow_double_solve) submitted_ids_add(submitted_ids_of(ctx), key);
  report_fee_check();
  return true;
}

bool submit_xelis(work& w) {
  stratum_ctx* ctx = route(w, false);
  if (!ctx) return true;
  report_periodic();
  std::string worker;
  std::string job_id;
  {
    mutex_lock guard(ctx->work_lock);
    worker.assign(ctx->xel_worker, strnlen(ctx->xel_worker, sizeof ctx->xel_worker));
  }
  job_id = w.job_id;
  if (from_ended_session(ctx, w, job_id)) return true;
  if (settings.opt_debug) {
    log_printf(LOG_DEBUG, "XELIS submit: nonce=%s job_id=%s worker=%s",
               bytes_to_hex(w.xel_nonce.data(), 8).c_str(), job_id.c_str(), worker.c_str());
    if (fee_window_active.load()) log_printf(LOG_DEBUG, "XELIS submit: WAS TO DEVFEE");
  }
  const std::string line = xel_submit_line(worker, job_id, w.xel_nonce);
  if (line.empty()) {
    log_printf(LOG_ERR, "Not submitting share for job %s: job id or worker cannot be sent", pool_text(job_id).c_str());
    return true;
  }
  return send_or_report(ctx, line, "submit_upstream_work stratum_send_line failed");
}

bool submit_generic(work& w) {
  stratum_ctx* ctx = route(w, true);
  if (!ctx) return true;
  if (from_ended_session(ctx, w, w.job_id)) return true;
  std::string key;
  if (settings.pepepow_mode && !settings.allow_double_solve) {
    key = pepepow_solution_key(w);
    if (key.empty()) {
      if (settings.opt_debug) log_printf(LOG_DEBUG, "Double solve check skipped: No Job ID available");
    } else {
      if (settings.opt_debug) log_printf(LOG_DEBUG, "CHECKING DOUBLE SOLVE for solution: %s", pool_text(key).c_str());
      if (submitted_ids_contains(submitted_ids_of(ctx), key)) {
        duplicate_shares_refused.fetch_add(1);
        log_printf(LOG_WARNING, "Not submitting duplicate share for solution %s (already submitted)",
                   pool_text(key).c_str());
        return true;
      }
    }
  }
  std::string active_job;
  {
    mutex_lock guard(ctx->work_lock);
    active_job = ctx->job.job_id;
  }
  if (!w.job_id.empty() && !active_job.empty() && w.job_id != active_job) {
    log_printf(LOG_WARNING, "Stale PEPEPOW work: job id %s no longer matches active job %s",
               pool_text(w.job_id).c_str(), pool_text(active_job).c_str());
    return true;
  }
  bool same_block;
  {
    mutex_lock guard(current_work_lock);
    same_block = memcmp(&w.data[1], &current_work.data[1], 8 * sizeof(uint32_t)) == 0;
  }
  if (!same_block) {
    log_printf(LOG_WARNING, "DEBUG: stale work detected, discarding");
    return true;
  }
  std::string wallet = settings.wallet;
  if (wallet.empty()) {
    std::string worker;
    split_user_name(settings.user, &wallet, &worker);
  }
  const std::string line = generic_submit_line(wallet, w, settings.pepepow_mode);
  if (line.empty()) {
    log_printf(LOG_ERR, "Not submitting share for job %s: job id or worker cannot be sent", pool_text(w.job_id).c_str());
    return true;
  }
  {
    mutex_lock guard(stratum.work_lock);
    stratum.sharediff = w.sharediff;
  }
  if (!send_or_report(ctx, line, "submit_upstream_work stratum_send_line failed")) return false;
  if (!key.empty()) submitted_ids_add(submitted_ids_of(ctx), key);
  return true;
}
}  // namespace

bool submit_upstream_work(void* curl, work& w) {
  (void)curl;  // the stratum paths send on the connection's own socket
  if (settings.xel_ws_solo) return xelis_node_submit(w);
  if (work_dialect_htn()) return submit_htn(w);
  if (modes.xel_mode) return submit_xelis(w);
  return submit_generic(w);
}
