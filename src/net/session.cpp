// Subscribe and authorize on a fresh connection, in the HTN, XELIS and bitcoin-style dialects.
#include "net/session.h"

#include <chrono>
#include <cstring>
#include <strings.h>
#include <memory>
#include <optional>

#include "core/handles.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "net/pool_text.h"
#include "net/transport.h"

namespace {

// Each wait for subscribe data is at most 5 s. read_reply also stops once the receive time-out has
// passed.
constexpr int subscribe_wait_ms = 5000;

using json_ptr = json_ref;

json_ptr parse_line(const std::string& line) {
  json_error_t error;
  // JSON_DECODE_ANY accepts any JSON value at the top level. On failure the error is logged and a
  // null ref is returned.
  json_ptr value(json_loads(line.c_str(), JSON_DECODE_ANY, &error));
  if (!value) log_printf(LOG_ERR, "JSON decode failed(%d): %s", error.line, error.text);
  return value;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string subscribe_request(stratum_ctx* ctx, const std::string& user, bool second_attempt) {
  const std::string head = "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": ";
  // The shape is chosen in this order: the retry sends empty params, then opt_vek sends only the
  // quoted user agent. xel:/xet: users send the worker and "xel/v3". Everyone else sends the user
  // agent, plus the stored session id when there is one.
  if (second_attempt) return head + "[]}";
  if (settings.opt_vek) return head + "[" + json_quote(stratum_user_agent) + "]}";
  if (starts_with(user, "xel:") || starts_with(user, "xet:"))
    return head + "[" + json_quote(ctx->xel_worker) + ", [\"xel/v3\"]]}";
  std::string session;
  {
    // session_id is also written by store_xelis_reply and store_generic_reply, so it is copied
    // under work_lock.
    mutex_lock guard(ctx->work_lock);
    session = ctx->session_id;
  }
  if (!session.empty())
    return head + "[\"" + stratum_user_agent + "\", " + json_quote(session) + "]}";
  return head + "[\"" + stratum_user_agent + "\"]}";
}

bool is_hex64(json_t* value) {
  // json_string_value gives NULL for a non-string, so such values return false.
  const char* text = json_string_value(value);
  if (!text || strlen(text) != 64) return false;
  for (const char* c = text; *c; c++)
    if (!isxdigit(static_cast<unsigned char>(*c))) return false;
  return true;
}

// ["session", "extranonce", 32, "public key"]: the XELIS subscribe reply.
bool is_xelis_reply(json_t* result) {
  return json_is_array(result) && json_array_size(result) == 4 &&
         json_is_string(json_array_get(result, 0)) && json_is_string(json_array_get(result, 1)) &&
         json_is_string(json_array_get(result, 3)) &&
         (json_is_string(json_array_get(result, 2)) || json_is_integer(json_array_get(result, 2)));
}

bool store_xelis_reply(stratum_ctx* ctx, json_t* result) {
  // Both strings are validated before anything changes, so a rejected reply leaves xel_mode and
  // miner_work as they were.
  if (!is_hex64(json_array_get(result, 1)) || !is_hex64(json_array_get(result, 3))) {
    log_printf(LOG_ERR, "XELIS subscribe reply: extra nonce and public key must be 64 hex digits each");
    return false;
  }
  modes.xel_mode = true;
  log_printf(LOG_HIGHLIGHT, "Detected XEL/XELIS stratum protocol.");
  std::string work_text;
  {
    // The work bytes are written and xelis_ready is set inside one lock, so a reader holding
    // work_lock never sees the flag without the work. The text is copied here so it can be logged
    // after the lock is released.
    mutex_lock guard(ctx->work_lock);
    ctx->session_id = json_string_value(json_array_get(result, 0));
    memset(ctx->miner_work, '0', xel_work_extranonce_pos);
    memcpy(ctx->miner_work + xel_work_extranonce_pos, json_string_value(json_array_get(result, 1)), 64);
    memcpy(ctx->miner_work + xel_work_pubkey_pos, json_string_value(json_array_get(result, 3)), 64);
    ctx->xelis_ready = true;
    work_text.assign(ctx->miner_work, xel_miner_work_chars);
  }
  if (settings.opt_debug) {
    log_printf(LOG_DEBUG, "miner_work after subscribe: %s", work_text.c_str());
    log_printf(LOG_DEBUG, "xelis_ready set to true");
  }
  return true;
}

bool store_generic_reply(stratum_ctx* ctx, json_t* result) {
  std::string session;
  // result[0] is the list of [method, id] pairs. The id paired with mining.notify (matched
  // case-insensitively) becomes the session id. The scan stops at the first entry that is not an
  // array.
  json_t* pairs = json_array_get(result, 0);
  if (json_is_array(pairs)) {
    for (size_t i = 0; i < json_array_size(pairs); i++) {
      json_t* pair = json_array_get(pairs, i);
      if (!json_is_array(pair)) break;
      const char* method = json_string_value(json_array_get(pair, 0));
      if (method && strcasecmp(method, "mining.notify") == 0) {
        const char* id = json_string_value(json_array_get(pair, 1));
        if (id) {
          session = id;
          if (settings.opt_debug) log_printf(LOG_DEBUG, "Stratum session id: %s", pool_text(id).c_str());
        }
        break;
      }
    }
  }
  {
    // Without a mining.notify pair, the stored session is cleared rather than kept. next_diff
    // restarts at 1.0.
    mutex_lock guard(ctx->work_lock);
    ctx->session_id = session;
    ctx->next_diff = 1.0;
  }
  // The extranonce is read from result at index 1, and its success decides the subscribe.
  return parse_extranonce(ctx, result, 1);
}

// Reads the first line that is not a pool request (requests are handled on the way). first_wait_ms > 0
// bounds each wait for data; the whole wait is bounded by the receive time-out.
std::optional<std::string> read_reply(stratum_ctx* ctx, int wait_ms, bool& timed_out) {
  timed_out = false;
  auto start = std::chrono::steady_clock::now();
  while (true) {
    if (wait_ms > 0 && !stratum_wait_readable(ctx, wait_ms)) {
      timed_out = true;
      return std::nullopt;
    }
    std::optional<std::string> line = stratum_recv_line(ctx);
    // stratum_handle_method returns true for a pool request it handled, and then the loop reads
    // on. A reply line, or a failed receive (nullopt), is returned to the caller.
    if (!line || !stratum_handle_method(ctx, *line)) return line;
    // The total time is checked only after a handled request, so a stream of requests cannot keep
    // the loop going forever.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(stratum_recv_timeout_seconds)) {
      timed_out = true;
      return std::nullopt;
    }
  }
}

// Whether id names our authorize request (2, or "2" from pools that echo ids as text) or nothing.
bool authorize_reply_id(json_t* id) {
  // A missing or null id is taken as the answer to authorize.
  if (!id || json_is_null(id)) return true;
  if (json_is_integer(id)) return json_integer_value(id) == 2;
  const char* text = json_string_value(id);
  return text && strcmp(text, "2") == 0;
}

// Jobs and difficulty may come before the answer; requests are handled and replies to other ids
// skipped on the way. Only a result of true without an error authorizes; the whole wait is bounded
// by the -T time-out, so a pool that streams jobs but never answers is given up on.
bool read_authorize_reply(stratum_ctx* ctx) {
  const int wait_seconds = settings.timeout > 0 ? settings.timeout : stratum_recv_timeout_seconds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  for (;;) {
    // The wait left is recomputed on every pass, so all waits together end at the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !stratum_wait_readable(ctx, static_cast<int>(left.count()))) {
      log_printf(LOG_ERR, "Stratum authentication failed: the pool did not answer");
      return false;
    }
    std::optional<std::string> line = stratum_recv_line(ctx);
    if (!line) return false;
    if (stratum_handle_method(ctx, *line)) continue;
    json_error_t error;
    json_ptr reply(json_loads(line->c_str(), JSON_DECODE_ANY, &error));
    if (!reply || !json_is_object(reply.get())) return false;  // the dispatcher said why
    if (json_object_get(reply.get(), "method")) {
      if (settings.opt_debug) log_printf(LOG_DEBUG, "Pool request not handled while authorizing");
      continue;
    }
    // Replies to other ids are skipped, such as a late subscribe reply with id 1. The first reply
    // with id 2, "2" or no id decides the outcome.
    if (!authorize_reply_id(json_object_get(reply.get(), "id"))) continue;
    json_t* result = json_object_get(reply.get(), "result");
    json_t* refusal = json_object_get(reply.get(), "error");
    if (json_is_true(result) && (!refusal || json_is_null(refusal))) return true;
    log_printf(LOG_ERR, "Stratum authentication failed");
    return false;
  }
}

}  // namespace

std::string json_quote(const std::string& text) {
  json_ptr value(json_stringn(text.data(), text.size()));
  // json_stringn gives NULL for invalid UTF-8. JSON_ENCODE_ANY is needed to dump a bare string,
  // and the result includes its quotes: a"b becomes "a\"b".
  if (!value) return "\"\"";  // not valid UTF-8: send nothing of it rather than broken JSON
  std::unique_ptr<char, decltype(&free)> dumped(json_dumps(value.get(), JSON_ENCODE_ANY), &free);
  return dumped ? dumped.get() : "\"\"";
}

const char* stratum_algo_name() {
  return modes.algo_index == algo_index_hoohashv110 ? "hoohashv110" : "xelisv3";
}

void stratum_restart_if_mined(const stratum_ctx* ctx) {
  const bool fee_ctx = ctx->role == connection_role::fee;
  // Restart flags are set only when this connection's role matches the window. During the fee
  // window only the fee connection triggers them, and outside it only the others do.
  if (fee_window_active.load(std::memory_order_relaxed) ? fee_ctx : !fee_ctx) set_all_restart_flags();
}

bool stratum_subscribe(stratum_ctx* ctx, const std::string& user) {
  {
    std::string worker = stratum_default_worker;
    size_t dot = user.find('.');
    // Example: "xel:abc.rig1" gives worker "rig1". The worker is taken after the first dot, up to
    // 64 chars, and snprintf then cuts it to fit xel_worker.
    if (starts_with(user, "xel:") && dot != std::string::npos && dot + 1 < user.size())
      worker = user.substr(dot + 1, 64);
    mutex_lock guard(ctx->work_lock);
    snprintf(ctx->xel_worker, sizeof(ctx->xel_worker), "%s", worker.c_str());
  }
  // There are two attempts, and the second sends empty params. A send failure, a time-out or a
  // failed receive ends the subscribe at once. An unparsable line, a bad XELIS hex reply, a failed
  // store or an error reply move on to the next attempt.
  for (int attempt = 0; attempt < 2; attempt++) {
    bool second = attempt == 1;
    if (!stratum_send_line(ctx, subscribe_request(ctx, user, second))) {
      log_printf(LOG_ERR, "stratum_subscribe send failed");
      return false;
    }
    bool timed_out = false;
    std::optional<std::string> line = read_reply(ctx, subscribe_wait_ms, timed_out);
    if (timed_out) log_printf(LOG_ERR, "stratum_subscribe timed out");
    if (!line) return false;
    json_ptr reply = parse_line(*line);
    if (!reply) continue;  // a line came, so one more attempt with empty params
    // With opt_vek, any parsable reply is accepted without reading result.
    if (settings.opt_vek) return true;
    json_t* result = json_object_get(reply.get(), "result");
    json_t* error = json_object_get(reply.get(), "error");
    if (is_xelis_reply(result)) {
      if (store_xelis_reply(ctx, result)) return true;
      continue;
    }
    if (result && !json_is_null(result) && (!error || json_is_null(error))) {
      if (store_generic_reply(ctx, result)) return true;
      continue;
    }
    if (settings.opt_debug || second) {
      std::unique_ptr<char, decltype(&free)> text(error ? json_dumps(error, JSON_INDENT(3) | JSON_ENCODE_ANY) : nullptr, &free);
      // jansson escapes control characters itself; only the length needs a bound.
      std::string shown = text ? std::string(text.get()).substr(0, 1024) : "(unknown reason)";
      log_printf(LOG_ERR, "JSON-RPC call failed: %s", shown.c_str());
    }
  }
  return false;
}

bool stratum_authorize(stratum_ctx* ctx, const std::string& user, const std::string& password) {
  std::string request;
  if (modes.xel_mode) {
    std::string address = user.substr(0, 127), worker = stratum_default_worker;
    // The user is split at the last dot into address and worker. If the address left of the dot
    // has 128 or more chars, both parts are cleared. A user without the xel: form sends its first
    // 127 chars with the default worker.
    size_t dot = user.rfind('.');
    if (starts_with(user, "xel:") && dot != std::string::npos && dot + 1 < user.size()) {
      address = user.substr(0, dot);
      worker = user.substr(dot + 1, 64);
      if (address.size() >= 128) address.clear(), worker.clear();
    }
    request = "{\"id\": 2, \"method\": \"mining.authorize\", \"params\": [" + json_quote(address) + ", " +
              json_quote(worker) + ", " + json_quote(password) + "]}";
  } else {
    request = "{\"id\": 2, \"method\": \"mining.authorize\", \"params\": [" + json_quote(user) + ", " +
              json_quote(password) + "]}";
  }
  {
    mutex_lock guard(ctx->sock_lock);
    // The password is kept in the same JSON-quoted form it has in the request line. An empty
    // password stores an empty string.
    ctx->dump_secret = password.empty() ? std::string() : json_quote(password);
  }
  if (!stratum_send_line(ctx, request)) return false;
  return read_authorize_reply(ctx);
}
