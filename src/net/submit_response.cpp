// stratum_handle_response: turns a pool's reply to a submit into a share verdict.
#include <jansson.h>

#include <memory>

#include "core/handles.h"
#include "core/log.h"
#include "core/settings.h"
#include "net/gen_work.h"
#include "net/connection_events.h"
#include "net/pool_text.h"
#include "net/share_result.h"
#include "net/stratum_ctx.h"
#include "net/work.h"

namespace {

// Reason text: the error object's "message", else element 1 of an error array.
bool reject_reason(json_t* error, std::string* out) {
  // A missing error or a JSON null error gives no reason. An object without a string "message"
  // also returns false and is not read as an array.
  if (!error || json_is_null(error)) return false;
  if (json_is_object(error)) {
    json_t* message = json_object_get(error, "message");
    if (json_is_string(message)) {
      *out = json_string_value(message);
      return true;
    }
    return false;
  }
  if (json_is_array(error)) {
    // json_array_get returns NULL when the index is out of range, and json_is_string(NULL) is
    // false, so a one-element array gives no reason.
    json_t* text = json_array_get(error, 1);
    if (json_is_string(text)) {
      *out = json_string_value(text);
      return true;
    }
  }
  return false;
}
}  // namespace

pool_reply classify_pool_reply(const char* line) {
  pool_reply reply;
  json_error_t err;
  // json_ref owns the parsed root. A null line is parsed as "", which makes it a parse error
  // instead of a null dereference.
  json_ref root(json_loads(line ? line : "", 0, &err));
  if (!root) {
    reply.kind = reply_kind::parse_error;
    reply.parse_error_line = err.line;
    reply.parse_error_text = err.text;
    return reply;
  }
  // A top-level value that is not an object leaves the reply as constructed, with no verdict.
  if (!json_is_object(root.get())) return reply;
  json_t* id = json_object_get(root.get(), "id");
  json_t* result = json_object_get(root.get(), "result");
  json_t* error = json_object_get(root.get(), "error");
  // A message with a missing or null id is not an answer to any request, so it is not treated as a
  // verdict.
  if (!id || json_is_null(id)) return reply;
  if (!json_is_integer(id)) {
    // JSON_ENCODE_ANY lets scalars such as a string id be dumped. The dumped text is malloc'd by
    // jansson and freed right after it is copied.
    char* text = json_dumps(id, JSON_ENCODE_ANY);
    reply.id_text = text ? text : "?";
    free(text);
    reply.kind = reply_kind::unknown_id;
    return reply;
  }
  const json_int_t id_value = json_integer_value(id);
  if (id_value == 666) {
    reply.kind = reply_kind::keepalive;
    return reply;
  }
  // Ids 1 to 3 leave the reply as constructed.
  if (id_value >= 1 && id_value <= 3) return reply;
  // Only our submit carries id 4; anything else is not a share, whatever it says.
  if (id_value != 4) {
    reply.id_text = std::to_string(static_cast<long long>(id_value));
    reply.kind = reply_kind::unknown_id;
    return reply;
  }
  // An id-4 reply with neither a result nor a non-null error carries no verdict.
  if (!result && (!error || json_is_null(error))) return reply;
  reply.kind = reply_kind::verdict;
  // A share counts as accepted only when result is true and error is absent or null. For example,
  // {"id":4,"result":true,"error":[21,"x"]} is a rejection with the reason "x".
  reply.accepted = json_is_true(result) && (!error || json_is_null(error));
  if (!reply.accepted) reply.has_reason = reject_reason(error, &reply.reason);
  return reply;
}

void stratum_handle_response(stratum_ctx* ctx, const char* line) {
  const pool_reply reply = classify_pool_reply(line);
  switch (reply.kind) {
    case reply_kind::parse_error:
      log_printf(LOG_INFO, "JSON decode failed(%d): %s", reply.parse_error_line, reply.parse_error_text.c_str());
      return;
    case reply_kind::ignored:
      return;
    case reply_kind::keepalive:
      if (settings.opt_debug) log_printf(LOG_DEBUG, "Received keepalive response, skipping submit validation");
      return;
    case reply_kind::unknown_id:
      log_printf(LOG_INFO, "[%s] Ignoring reply with unknown id %s", ctx->label(), pool_text(reply.id_text).c_str());
      return;
    case reply_kind::verdict:
      break;
  }
  // Only a submit of this session that is still waiting can take a verdict: stray or repeated
  // answers count nothing.
  if (!ctx->take_awaiting_verdict()) {
    log_printf(LOG_INFO, "[%s] Ignoring share verdict with no submit waiting for it", ctx->label());
    return;
  }
  // This is incremented only after take_awaiting_verdict succeeded, so each submit is counted at
  // most once.
  ctx->verdicts_counted.fetch_add(1);
  const bool from_fee = ctx->role == connection_role::fee;
  const std::string shown_reason = pool_text(reply.reason);
  // The pointer borrows shown_reason, which lives until the end of this function and so covers
  // both share_result calls.
  const char* reason = reply.has_reason ? shown_reason.c_str() : nullptr;
  if (!reply.accepted && (modes.xel_mode || work_dialect_htn()) && reason) {
    work snapshot;
    {
      mutex_lock guard(current_work_lock);
      // The work is copied under current_work_lock, so share_result reads a stable snapshot
      // without holding the lock.
      snapshot = current_work;
    }
    // The fee flag is passed only in the HTN dialect. In XEL mode, a fee connection's rejection is
    // reported with false.
    share_result(false, &snapshot, reason, from_fee && work_dialect_htn());
  } else {
    share_result(reply.accepted, nullptr, reason, from_fee);
  }
  // In HTN and PEPEPOW modes, every counted verdict, accepted or not, triggers report_fee_check.
  if (work_dialect_htn() || settings.pepepow_mode) report_fee_check();
}
