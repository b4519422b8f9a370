// The HTN job notification, parsed with simdjson: header words are unsigned 64-bit, many above 2^63.
#include <simdjson.h>
#include <strings.h>

#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "net/notify.h"

namespace {

constexpr size_t max_header_words = 31;  // the last of the 32 slots holds the timestamp

simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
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
  uint64_t timestamp = 0;
  simdjson::dom::element stamp = array.at(2);
  if (stamp.is_uint64()) timestamp = stamp.get_uint64().value_unsafe();
  else if (stamp.is_int64()) timestamp = static_cast<uint64_t>(stamp.get_int64().value_unsafe());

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
  char stored_id[64];
  {
    mutex_lock guard(ctx->work_lock);
    size_t id_len = std::min(job_id.size(), sizeof(ctx->vek_job_id) - 1);
    memset(ctx->vek_job_id, 0, sizeof(ctx->vek_job_id));
    memcpy(ctx->vek_job_id, job_id.data(), id_len);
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
    log_printf(LOG_DEBUG, "Vek notify: job_id=%s header_len=%zu timestamp=%lu", stored_id, header_len,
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
