// Solo-mode submission: a solved node work goes to the node as "submit_block", fee work to the
// fee connection; work of the side that is not being mined is dropped.
#include <jansson.h>

#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "net/stratum_ctx.h"
#include "net/submit_format.h"
#include "net/transport.h"
#include "net/work.h"
#include "net/xelis_node.h"
#include "net/xelis_node_messages.h"

namespace {

constexpr size_t max_submit_params = 2047;

bool submit_fee_share(const work& w) {
  std::string worker;
  {
    mutex_lock guard(devfee_ctx.work_lock);
    worker.assign(devfee_ctx.xel_worker,
                  strnlen(devfee_ctx.xel_worker, sizeof devfee_ctx.xel_worker));
  }
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "DEVFEE XELIS WS submit: nonce=%s job_id=%s",
               bytes_to_hex(w.xel_nonce.data(), 8).c_str(), w.job_id.c_str());
  const std::string line = xel_submit_line(worker, w.job_id, w.xel_nonce);
  if (!line.empty() && stratum_send_line(&devfee_ctx, line)) return true;
  log_printf(LOG_ERR, "DEVFEE: submit_upstream_work stratum_send_line failed");
  return false;
}

bool refuse(const work& w) {
  share_result(false, &w, "rejected by node", false);
  return false;
}

bool submit_block(const work& w) {
  if (!xelis_ws_connected()) {
    log_printf(LOG_ERR, "XELIS WS: Invalid parameters for submit");
    return refuse(w);
  }
  // The template the work was built on (kept as its job id when the work arrived): a solution
  // found on the previous block's work would not match the latest template.
  const std::string block_template = w.job_id.empty() ? xelis_ws_template() : w.job_id;
  const std::string miner_work =
      bytes_to_hex(reinterpret_cast<const uint8_t*>(w.data.data()), node_miner_work_bytes);
  // Both texts are hex (the template was checked when it arrived), so no escaping is needed.
  const std::string params =
      "{\"block_template\":\"" + block_template + "\",\"miner_work\":\"" + miner_work + "\"}";
  if (params.size() > max_submit_params) {
    log_printf(LOG_ERR, "XELIS WS: submit_block params too large");
    return refuse(w);
  }
  if (!xelis_ws_call("submit_block", params, node_id_submit)) return refuse(w);
  log_printf(LOG_INFO, "\33[22;37mXELIS WS: Sent block submission");
  xelis_ws_count_submitted();
  share_result(true, &w, nullptr, false);
  return true;
}

}  // namespace

bool xelis_node_submit(work& w) {
  const solo_side side = solo_mode_get();
  if (side == solo_side::fee && w.is_devfee == 1) return submit_fee_share(w);
  if (side == solo_side::primary && w.is_devfee == 0) return submit_block(w);
  if (settings.opt_debug) log_printf(LOG_DEBUG, "Stale work after mode switch, dropping share.");
  log_printf(LOG_DEBUG, w.is_devfee == 0
                            ? "Stale work after pool switch, dropping share work has type USER."
                            : "Stale work after pool switch, dropping share work has type DEVFEE.");
  return true;
}
