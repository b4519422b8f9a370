// What the node client does with each message from the node: templates, miner work, answers.
#include <cstring>
#include <ctime>

#include "algo/targets.h"
#include "core/log.h"
#include "core/runtime.h"
#include "net/xelis_node_messages.h"
#include "net/xelis_node_state.h"

namespace {

// Params longer than this are dropped with a log line, and nothing is sent.
constexpr size_t max_miner_work_params = 8191;

void request_miner_work(const std::string& template_text) {
  // json_pack escapes both strings. If the pack fails, params is empty and xelis_ws_call sends no
  // params.
  const std::string params = xelis_json_text(json_pack(
      "{s:s, s:s}", "template", template_text.c_str(), "address", xelis_client.address.c_str()));
  if (params.size() > max_miner_work_params) {
    log_printf(LOG_ERR, "XELIS WS: get_miner_work params too large");
    return;
  }
  xelis_ws_call("get_miner_work", params, node_id_miner_work);
}

// The template text is always replaced. Difficulty, heights and algorithm change only when the
// reply carried them, so the last known values are kept otherwise.
void store_template(const node_message& m) {
  {
    mutex_lock guard(xelis_client.lock);
    xelis_client.template_text = m.template_text;
    if (m.difficulty) xelis_client.difficulty = *m.difficulty;
    if (m.height) xelis_client.height = *m.height;
    if (m.topoheight) xelis_client.topoheight = *m.topoheight;
    if (!m.algorithm.empty()) xelis_client.algorithm = m.algorithm;
  }
  // xelis_ws_call takes xelis_client.lock itself through xelis_ws_connected, so the request is
  // sent only after the lock above is released.
  request_miner_work(m.template_text);
}

// Missing difficulty or height fall back to the stored values. The same miner_work bytes fill both
// xel_buffer and data, and the nonce is read at the default offset. Locks are taken in this order:
// xelis_client.lock, then current_work_lock.
void publish_work(const node_message& m) {
  double diff;
  uint64_t height;
  std::string algorithm;
  {
    mutex_lock guard(xelis_client.lock);
    diff = m.difficulty.value_or(xelis_client.difficulty);
    height = m.height.value_or(xelis_client.height);
    work w;
    memcpy(w.xel_buffer.data(), m.miner_work.data(), xel_buffer_size);
    memcpy(w.data.data(), m.miner_work.data(), xel_buffer_size);
    w.xel_buffer_len = xel_buffer_size;
    w.xel_nonce_offset = xel_nonce_offset_default;
    memcpy(w.xel_nonce.data(), m.miner_work.data() + xel_nonce_offset_default, w.xel_nonce.size());
    w.height = static_cast<int>(height);
    w.is_devfee = 0;
    // With a difficulty of zero, the target and targetdiff keep the values of a fresh work.
    if (diff > 0) {
      set_target_words_for_mode(w.target.data(), diff, true);
      w.targetdiff = diff;
      last_stratum_diff = diff;
    }
    xelis_client.difficulty = diff;
    xelis_client.height = height;
    // The template text serves as the job id of solo work.
    w.job_id = xelis_client.template_text;
    xelis_client.node_work = std::move(w);
    xelis_client.work_available = true;
    algorithm = xelis_client.algorithm;
    {
      mutex_lock work_guard(current_work_lock);
      current_work = xelis_client.node_work;
      current_work.is_devfee = 0;
      current_work_time = time(nullptr);
    }
    // Bumped only after current_work holds the new work, so a miner that sees the new serial finds
    // the new work.
    node_work_serial.fetch_add(1);
  }
  log_printf(LOG_INFO, "\33[35mXELIS WS: New solo work (height=%d, diff=%.6f, algo=%s)",
             static_cast<int>(height), diff, algorithm.empty() ? "unknown" : algorithm.c_str());
  set_all_restart_flags();
}

void handle_submit_answer(const node_message& m) {
  if (!m.error_text.empty())
    log_printf(LOG_ERR, "XELIS WS: JSON-RPC error (id=%d): %s", node_id_submit,
               m.error_text.c_str());
  mutex_lock guard(xelis_client.lock);
  if (m.submit_accepted) {
    log_printf(LOG_INFO, "\33[01;32mXELIS WS: Block submitted successfully");
    xelis_client.counters.accepted++;
  } else {
    log_printf(LOG_ERR, "XELIS WS: Block submission failed");
    xelis_client.counters.failed++;
  }
}

void handle_bad_miner_work(const node_message& m) {
  // Checked in order: missing field, then wrong length, then bad hex. miner_work_decoded is half
  // the character count, so a 3-character string reports 1 byte.
  if (m.miner_work_missing)
    log_printf(LOG_ERR, "XELIS WS: miner_work field missing in result");
  else if (m.miner_work_decoded != node_miner_work_bytes)
    log_printf(LOG_ERR, "XELIS WS: Invalid miner_work size: %zu bytes (expected %d)",
               m.miner_work_decoded, static_cast<int>(node_miner_work_bytes));
  else
    log_printf(LOG_ERR, "XELIS WS: Failed to decode miner work hex");
}

}  // namespace

// Each message is handled on the receiver thread.
void xelis_handle_node_message(std::string_view text) {
  const node_message m = parse_node_message(text);
  switch (m.kind) {
    case node_message_kind::subscribe_event:
    case node_message_kind::subscription_event:
      xelis_ws_request_template();
      return;
    case node_message_kind::unparsable:
      log_printf(LOG_WARNING, "XELIS WS: Failed to parse JSON: %s", m.parse_error.c_str());
      return;
    case node_message_kind::rpc_error:
      log_printf(LOG_ERR, "XELIS WS: JSON-RPC error (id=%lld): %s", m.id,
                 m.error_text.empty() ? "Unknown error" : m.error_text.c_str());
      return;
    case node_message_kind::subscribe_answer: {
      mutex_lock guard(xelis_client.lock);
      xelis_client.subscribed = true;
    }
      log_printf(LOG_INFO, "XELIS WS: Successfully subscribed to new_block events");
      xelis_ws_request_template();
      return;
    case node_message_kind::block_template:
      store_template(m);
      return;
    case node_message_kind::bad_template:
      log_printf(LOG_ERR, "XELIS WS: Invalid block template from node");
      return;
    case node_message_kind::miner_work:
      // While the fee window is active, node work is not published, so current_work keeps the fee
      // work.
      if (!fee_window_active.load()) publish_work(m);
      return;
    case node_message_kind::bad_miner_work:
      if (!fee_window_active.load()) handle_bad_miner_work(m);
      return;
    case node_message_kind::submit_answer:
      handle_submit_answer(m);
      return;
    case node_message_kind::unknown_id:
      log_printf(LOG_WARNING, "XELIS WS: Received response for unknown id: %lld", m.id);
      return;
    case node_message_kind::new_block_method:
      log_printf(LOG_INFO, "XELIS WS: Received new_block event, refreshing work");
      if (xelis_ws_connected()) xelis_ws_request_template();
      return;
    case node_message_kind::ignored:
      return;
  }
}
