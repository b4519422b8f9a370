// The dispatcher for requests a pool sends to the miner, and the replies to them.
#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>

#include "algo/targets.h"
#include "core/handles.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "net/notify.h"
#include "net/pool_text.h"
#include "net/session.h"
#include "net/tls.h"
#include "net/transport.h"

namespace {

using json_ptr = json_ref;

constexpr size_t show_message_max_shown = 1024;

std::string dump_compact(json_t* value) {
  std::unique_ptr<char, decltype(&free)> text(json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY), &free);
  return text ? text.get() : "";
}

bool has_id(json_t* id) { return id && !json_is_null(id); }

// Sends {member: value, ...} in the order given; the values are stolen references.
bool send_reply(stratum_ctx* ctx, std::initializer_list<std::pair<const char*, json_t*>> members) {
  json_ptr reply(json_object());
  for (const auto& [key, value] : members) json_object_set_new(reply.get(), key, value);
  std::unique_ptr<char, decltype(&free)> text(json_dumps(reply.get(), JSON_PRESERVE_ORDER), &free);
  return text && stratum_send_line(ctx, text.get());
}

json_t* copy_id(json_t* id) { return json_incref(id); }

json_t* error_object(int code, const char* message) {
  return json_pack("{s:i, s:s}", "code", code, "message", message);
}

bool reply_unknown(stratum_ctx* ctx, json_t* id) {
  if (!has_id(id)) return false;
  return send_reply(ctx, {{"id", copy_id(id)}, {"result", json_false()},
                          {"error", error_object(38, "unknown method")}});
}

bool handle_ping(stratum_ctx* ctx, json_t* id) {
  if (settings.opt_debug) log_printf(LOG_DEBUG, "Pool ping");
  if (!has_id(id)) return false;
  char line[128];
  if (json_is_integer(id))
    snprintf(line, sizeof(line), "{\"id\":%d,\"result\":\"pong\",\"error\":null}",
             static_cast<int>(json_integer_value(id)));
  else  // a pool matching answers by a string id gets its whole id back (bounded by the line cap)
    return stratum_send_line(
        ctx, ("{\"id\":" + dump_compact(id) + ",\"result\":\"pong\",\"error\":null}").c_str());
  return stratum_send_line(ctx, line);
}

bool handle_show_message(stratum_ctx* ctx, json_t* params, json_t* id) {
  json_t* message = json_array_get(params, 0);
  if (message) {
    std::string text = json_is_string(message) ? json_string_value(message) : dump_compact(message);
    log_printf(LOG_NOTICE, "MESSAGE FROM SERVER: %s", pool_text(text, show_message_max_shown).c_str());
  }
  if (has_id(id)) send_reply(ctx, {{"id", copy_id(id)}, {"error", json_null()}, {"result", json_true()}});
  return true;
}

bool handle_get_stats(stratum_ctx* ctx, json_t* id) {
  if (!has_id(id)) return false;
  if (!stats_allowed)
    return send_reply(ctx, {{"id", copy_id(id)}, {"error", error_object(1, "disabled")}});
  return send_reply(ctx, {{"id", copy_id(id)}, {"result", stratum_stats_object()}, {"error", json_null()}});
}

// "set_extranonce" of the HTN bridges; -1 when the request counts as unknown.
int handle_vek_extranonce(stratum_ctx* ctx, json_t* params) {
  if (!json_is_array(params)) {
    log_printf(LOG_ERR, "set_extranonce params is not an array!");
    return -1;
  }
  const char* value = json_string_value(json_array_get(params, 0));
  if (!value) return -1;
  char stored[32];
  {
    mutex_lock guard(ctx->work_lock);
    snprintf(ctx->vek_extranonce, sizeof(ctx->vek_extranonce), "%s", value);
    memcpy(stored, ctx->vek_extranonce, sizeof(stored));
  }
  log_printf(LOG_INFO, "Set Vek extranonce (%s): %s", (ctx->name && *ctx->name) ? ctx->name : "user",
             pool_text(stored).c_str());
  return 1;
}

bool valid_host_name(const char* host) {
  size_t length = strlen(host);
  if (length == 0 || length > 255) return false;
  for (const char* c = host; *c; c++)
    if (!isalnum(static_cast<unsigned char>(*c)) && *c != '.' && *c != '-' && *c != '_') return false;
  return true;
}

}  // namespace

bool stratum_set_difficulty(stratum_ctx* ctx, json_t* params) {
  if (settings.opt_debug) {
    log_printf(LOG_INFO, "stratum_set_difficulty: params type=%d", params ? json_typeof(params) : 7);
    log_printf(LOG_INFO, "stratum_set_difficulty: raw params=%s", pool_text(dump_compact(params)).c_str());
  }
  json_t* value = json_array_get(params, 0);
  double diff = json_is_number(value) ? json_number_value(value) : 0;
  bool stored = false;
  if (diff == 0) {
    log_printf(LOG_ERR, "DIFFICULTY OF ZERO????");
  } else if (!(diff > 0) || !std::isfinite(diff)) {
    // A negative or endless difficulty would make every hash a share: refused like zero.
    log_printf(LOG_ERR, "Ignoring invalid pool difficulty %g", diff);
  } else {
    mutex_lock guard(ctx->work_lock);
    ctx->next_diff = diff;
    if (settings.opt_vek) ctx->sharediff = hoohash_target_from_difficulty(diff, ctx->vek_target.data());
    stored = true;
  }
  if (settings.pepepow_mode) stratum_restart_if_mined(ctx);
  return stored;
}

bool stratum_reconnect(stratum_ctx* ctx, json_t* params) {
  const char* host = json_string_value(json_array_get(params, 0));
  json_t* port_value = json_array_get(params, 1);
  long port = 0;
  if (json_is_integer(port_value)) {
    port = static_cast<long>(json_integer_value(port_value));
  } else if (const char* text = json_string_value(port_value)) {
    char* end = nullptr;
    port = strtol(text, &end, 10);
    if (end == text || *end) port = 0;
  }
  if (!host || port == 0) return false;
  if (port < 1 || port > 65535 || !valid_host_name(host)) {
    log_printf(LOG_ERR, "Ignoring request to reconnect to an invalid address");
    return false;
  }
  // A pool reached over TLS is followed over TLS: the credentials must not go out in clear.
  bool tls = ctx->url.rfind("stratum+tcps://", 0) == 0;
  char url[512];
  snprintf(url, sizeof(url), "%s://%s:%ld", tls ? "stratum+tcps" : "stratum+tcp", host, port);
  if (settings.no_redirect) {
    log_printf(LOG_INFO, "Ignoring request to reconnect to %s", url);
    return true;
  }
  log_printf(LOG_NOTICE, "Server requested reconnection to %s", url);
  ctx->url = url;
  stratum_disconnect(ctx);
  return true;
}

bool stratum_handle_method(stratum_ctx* ctx, const std::string& line) {
  if (settings.opt_vek) {
    int fast = stratum_vek_notify_line(ctx, line);
    if (fast >= 0) return fast == 1;
  }
  json_error_t error;
  json_ptr value(json_loads(line.c_str(), 0, &error));
  if (!value) {
    log_printf(LOG_ERR, "JSON decode failed(%d): %s", error.line, error.text);
    return false;
  }
  const char* method = json_string_value(json_object_get(value.get(), "method"));
  if (!method) return false;
  json_t* params = json_object_get(value.get(), "params");
  json_t* id = json_object_get(value.get(), "id");

  if (!strcasecmp(method, "mining.notify")) {
    stratum_restart_if_mined(ctx);
    if (settings.opt_vek) {
      log_printf(LOG_ERR, "BUG STRATUM NOTIFY CALL with opt_vek");
      return false;
    }
    return modes.xel_mode ? stratum_xelis_notify(ctx, params) : stratum_generic_notify(ctx, params);
  }
  if (!strcasecmp(method, "mining.ping")) return handle_ping(ctx, id);
  if (!strcasecmp(method, "mining.set_difficulty")) return stratum_set_difficulty(ctx, params);
  if (!strcasecmp(method, "mining.set_extranonce"))
    return modes.xel_mode ? xelis_set_extranonce(ctx, params) : parse_extranonce(ctx, params, 0);
  if (!strcasecmp(method, "client.reconnect")) return stratum_reconnect(ctx, params);
  if (!strcasecmp(method, "client.get_algo")) {
    if (!settings.opt_quiet) log_printf(LOG_NOTICE, "Pool asked your algo parameter");
    if (!has_id(id)) return false;
    return send_reply(ctx, {{"id", copy_id(id)}, {"error", json_null()},
                            {"result", json_string(stratum_algo_name())}});
  }
  if (!strcasecmp(method, "client.get_stats")) return handle_get_stats(ctx, id);
  if (!strcasecmp(method, "client.get_version")) {
    if (!has_id(id)) return false;
    return send_reply(ctx, {{"id", copy_id(id)}, {"error", json_null()},
                            {"result", json_string(stratum_user_agent)}});
  }
  if (!strcasecmp(method, "client.show_message")) return handle_show_message(ctx, params, id);
  if (settings.opt_vek && !strcmp(method, "set_extranonce")) {
    int handled = handle_vek_extranonce(ctx, params);
    if (handled >= 0) return handled == 1;
  }
  if (settings.opt_debug) log_printf(LOG_WARNING, "unknown stratum method %s!", pool_text(method).c_str());
  return reply_unknown(ctx, id);
}
