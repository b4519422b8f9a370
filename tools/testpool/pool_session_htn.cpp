// HTN requests of the test pool, in the Hoosat bridge or MiningCore manner.
#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "pool_session.h"

namespace {

const char* string_at(json_t* array, size_t index) {
  return json_string_value(json_array_get(array, index));
}

}  // namespace

bool pool_session::htn_address_ok(const std::string& user) const {
  std::string address = user.substr(0, user.find('.'));
  for (const char* prefix : {"hoosat:", "hoosattest:"}) {
    std::string p(prefix);
    if (address.compare(0, p.size(), p) != 0 || address.size() == p.size()) continue;
    for (size_t i = p.size(); i < address.size(); i++)
      if (!std::isalnum(static_cast<unsigned char>(address[i]))) return false;
    return true;
  }
  return false;
}

void pool_session::htn_request(const std::string& method, const std::string& id, json_t* params) {
  bool mc = config_.style == htn_style::miningcore;
  if (method == "mining.subscribe") {
    subscribed_ = true;
    if (mc) {
      send("{\"result\":[true,\"HoosatStratum/1.0.0\"],\"id\":" + id + "}");
      send_extranonce(extranonce_hex_, 0, false);  // MiningCore assigns it before authorize
    } else {
      send("{\"id\":" + id + ",\"result\":[true,\"EthereumStratum/1.0.0\"],\"error\":null}");
    }
  } else if (method == "mining.authorize") {
    if (mc && !subscribed_) {
      send(reply_error(id, 25, "Not subscribed"));
      return;
    }
    const char* user = json_is_array(params) ? string_at(params, 0) : nullptr;
    if (!user || !htn_address_ok(user)) {
      if (mc)
        send("{\"result\":false,\"error\":{\"code\":24,\"message\":\"Authorization failed\",\"data\":null},\"id\":" +
             id + "}");
      // The bridge hangs up on a bad address without a word.
      close("invalid address");
      return;
    }
    if (!mc && !extranonce_hex_.empty()) send_extranonce(extranonce_hex_, 0, false);
    send(reply_ok(id));
    authorized_ = true;
    next_job_at_ = clock::now();
    after_jobs();
  } else if (method == "mining.submit") {
    htn_submit(id, params);
  }
  // Anything else (pings, keep-alives, unknown methods) gets no answer at all.
}

void pool_session::htn_submit(const std::string& id, json_t* params) {
  const char* job_id = json_is_array(params) ? string_at(params, 1) : nullptr;
  if (!authorized_) {
    send(reply_error(id, 24, "Unauthorized worker"));
    return;
  }
  if (scripted_reject(id, job_id)) return;
  share_check check;
  const char* nonce = json_is_array(params) ? string_at(params, 2) : nullptr;
  json_t* pow_value = json_is_array(params) ? json_array_get(params, 3) : nullptr;
  if (!job_id || !nonce || (pow_value && !json_is_string(pow_value))) {
    check.verdict = share_verdict::bad_data;
  } else if (const htn_job* job = htn_jobs_.find(job_id)) {
    std::string pow = pow_value ? json_string_value(pow_value) : "";
    check = check_htn_share(*job, nonce, pow_value ? &pow : nullptr, job->extranonce, sent_difficulty_,
                            config_.duplicate_check ? htn_jobs_.accepted_keys(job_id) : nullptr);
  } else {
    check.verdict = share_verdict::job_not_found;
  }
  if (check.verdict == share_verdict::no_reply) {
    note_share(job_id, check, false);
    return;
  }
  bool ok = check.verdict == share_verdict::accepted;
  note_share(job_id, check, ok);  // recorded before the answer, so a reader of the answer finds it
  if (ok) {
    send(reply_ok(id));
  } else {
    reject_reason reason = reason_for(check, pool_dialect::htn, config_.style);
    send(reply_error(id, reason.code, reason.message));
  }
}

void pool_session::htn_send_job() {
  std::string id;
  if (config_.style == htn_style::miningcore) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%" PRIx64, ++shared_.global_jobs);
    id = buf;
  } else {
    id = std::to_string(jobs_sent_ + 1);  // the bridge counts from 1 on every connection
  }
  htn_job job = make_htn_job(id, rng_, static_cast<uint64_t>(pool_now_ms()));
  job.extranonce = extranonce_hex_;
  send(htn_notify_line(job, config_.style));
  htn_jobs_.add(std::move(job));
}
