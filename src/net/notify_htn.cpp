// The HTN job notification, parsed with simdjson: header words are unsigned 64-bit, many above 2^63.
#include <simdjson.h>
#include <strings.h>

#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "net/notify.h"
#include "net/pool_text.h"
#include "net/work.h"

namespace {

constexpr size_t max_header_words = 31;  // the last of the 32 slots holds the timestamp

simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// The id goes back to the pool inside a JSON string that is built by hand, so it must need no escape;
// an id longer than the submit line can carry is never cut (a cut id names another job).
bool submittable_job_id(std::string_view id) {
  if (id.empty() || id.size() > work_max_job_id_len) return false;
  for (unsigned char c : id)
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// Milliseconds as a non-negative integer literal: -1, 1.5, 1e30, text or null would be mined as some
// other number, and every share of the job would be worthless.
bool timestamp_value(simdjson::dom::element stamp, uint64_t& out) {
  if (stamp.type() == simdjson::dom::element_type::UINT64) {
    out = stamp.get_uint64().value_unsafe();
    return true;
  }
  if (stamp.type() == simdjson::dom::element_type::INT64 && stamp.get_int64().value_unsafe() >= 0) {
    out = static_cast<uint64_t>(stamp.get_int64().value_unsafe());
    return true;
  }
  return false;
}

// One warning per refused job, however often the pool repeats it; the previous job stays in force.
void refuse_job(stratum_ctx* ctx, std::string_view job_id, const char* why) {
  const std::string shown = pool_text(job_id, 64);
  {
    mutex_lock guard(ctx->work_lock);
    if (ctx->refused_job_id == shown) return;
    ctx->refused_job_id = shown;
  }
  log_printf(LOG_WARNING, "Vek notify: refusing job %s: %s; the previous job stays", shown.c_str(), why);
}

bool vek_notify_element(stratum_ctx* ctx, simdjson::dom::element params, bool present) {
  simdjson::dom::array array;
  if (!present || params.get_array().get(array) || array.size() < 3) {
    log_printf(LOG_ERR, "Vek notify: params is not an array or too short!");
    return false;
  }
  std::string_view job_id;
  simdjson::dom::array words;
  if (array.at(0).get_string().get(job_id) || array.at(1).get_array().get(words)) {
    log_printf(LOG_ERR, "Vek notify: missing required fields in params!");
    return false;
  }
  if (!submittable_job_id(job_id)) {
    refuse_job(ctx, job_id, "its id cannot be sent back in a submit");
    return false;
  }
  uint64_t timestamp = 0;
  if (!timestamp_value(array.at(2), timestamp)) {
    refuse_job(ctx, job_id, "its timestamp is not a whole number of milliseconds");
    return false;
  }

  std::vector<uint64_t> header;
  size_t index = 0;
  for (simdjson::dom::element word : words) {
    // Only integer literals count: -1 and 1.5 are refused, and so are values written as 1e3.
    simdjson::dom::element_type type = word.type();
    if (type == simdjson::dom::element_type::UINT64) {
      header.push_back(word.get_uint64().value_unsafe());
    } else if (type == simdjson::dom::element_type::INT64 && word.get_int64().value_unsafe() >= 0) {
      header.push_back(static_cast<uint64_t>(word.get_int64().value_unsafe()));
    } else {
      log_printf(LOG_ERR, "Vek notify: header field %zu is not a JSON uint!", index);
      return false;
    }
    index++;
  }
  if (header.size() > max_header_words) {
    log_printf(LOG_ERR, "Vek notify: header buffer too small for %zu fields!", header.size());
    return false;
  }
  size_t header_len = 8 * (header.size() + 1);
  char stored_id[sizeof ctx->vek_job_id];
  {
    mutex_lock guard(ctx->work_lock);
    memset(ctx->vek_job_id, 0, sizeof(ctx->vek_job_id));
    memcpy(ctx->vek_job_id, job_id.data(), job_id.size());
    ctx->vek_header.fill(0);
    std::copy(header.begin(), header.end(), ctx->vek_header.begin());
    ctx->vek_header[header.size()] = timestamp;
    ctx->vek_header_len = header_len;
    ctx->vek_job_ready = true;
    memcpy(stored_id, ctx->vek_job_id, sizeof(stored_id));
  }
  if (header_len != 40)
    log_printf(LOG_WARNING, "VEK header length is not 40 (got %zu), protocol mismatch?", header_len);
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "Vek notify: job_id=%s header_len=%zu timestamp=%lu", pool_text(stored_id).c_str(), header_len,
               static_cast<unsigned long>(timestamp));
  return true;
}

}  // namespace

bool stratum_vek_notify(stratum_ctx* ctx, std::string_view params_json) {
  simdjson::dom::element params;
  bool present = !thread_parser().parse(simdjson::padded_string(params_json)).get(params);
  return vek_notify_element(ctx, params, present);
}

int stratum_vek_notify_line(stratum_ctx* ctx, std::string_view line) {
  simdjson::dom::element root;
  simdjson::dom::object object;
  if (thread_parser().parse(simdjson::padded_string(line)).get(root) || root.get_object().get(object))
    return -1;
  for (auto field : object) {
    if (field.key != "method") continue;
    std::string_view method;
    if (field.value.get_string().get(method) || method.size() != strlen("mining.notify") ||
        strncasecmp(method.data(), "mining.notify", method.size()) != 0)
      return -1;
    simdjson::dom::element params;
    bool present = !object.at_key("params").get(params);
    return vek_notify_element(ctx, params, present) ? 1 : 0;
  }
  return -1;
}
