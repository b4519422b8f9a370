// Bitcoin-style (PEPEPOW, NOMP manner) and XELIS (xel/v3) requests of the test pool.
#include <cinttypes>
#include <cstdio>

#include "pool_session.h"

namespace {

const char* string_at(json_t* array, size_t index) {
  return json_string_value(json_array_get(array, index));
}

std::string hex_number(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIx64, value);
  return buf;
}

}  // namespace

void pool_session::btc_request(const std::string& method, const std::string& id, json_t* params) {
  bool xel = config_.dialect == pool_dialect::xelis;
  if (method == "mining.subscribe") {
    subscribed_ = true;
    if (xel) {
      for (auto& b : xel_pubkey_) b = static_cast<uint8_t>(rng_());
      // The official XELIS pool sends an empty session id.
      send("{\"id\":" + id + ",\"result\":[\"\",\"" + extranonce_hex_ + "\",32,\"" +
           to_hex(xel_pubkey_.data(), 32) + "\"],\"error\":null}");
    } else {
      char session[16];
      std::snprintf(session, sizeof session, "%08x", static_cast<uint32_t>(rng_()));
      send("{\"id\":" + id + ",\"result\":[[[\"mining.set_difficulty\",\"" + session +
           "\"],[\"mining.notify\",\"" + session + "\"]],\"" + extranonce_hex_ + "\"," +
           std::to_string(extranonce2_size_) + "],\"error\":null}");
    }
  } else if (method == "mining.authorize") {
    const char* user = json_is_array(params) ? string_at(params, 0) : nullptr;
    std::string name = user ? user : "";
    bool ok = xel ? (name.rfind("xel:", 0) == 0 || name.rfind("xet:", 0) == 0) && name.size() > 4 : !name.empty();
    if (!ok) {
      send(reply_error(id, 24, xel ? "Invalid address" : "unauthorized worker"));
      if (xel) close("invalid address");
      return;
    }
    send(reply_ok(id));
    authorized_ = true;
    next_job_at_ = clock::now();
    after_jobs();
  } else if (method == "mining.submit") {
    if (!authorized_) {
      send(reply_error(id, 24, "unauthorized worker"));
      return;
    }
    if (xel)
      xel_submit(id, params);
    else
      pepew_submit(id, params);
  }
}

void pool_session::pepew_submit(const std::string& id, json_t* params) {
  const char* job_id = json_is_array(params) ? string_at(params, 1) : nullptr;
  if (scripted_reject(id, job_id)) return;
  share_check check;
  const char* en2 = json_is_array(params) ? string_at(params, 2) : nullptr;
  const char* ntime = json_is_array(params) ? string_at(params, 3) : nullptr;
  const char* nonce = json_is_array(params) ? string_at(params, 4) : nullptr;
  if (!job_id || !en2 || !ntime || !nonce) {
    check.detail = "invalid params";
  } else if (const pepew_job* job = pepew_jobs_.find(job_id)) {
    check = check_pepew_share(*job, en2, ntime, nonce, sent_difficulty_,
                              config_.duplicate_check ? pepew_jobs_.accepted_keys(job_id) : nullptr);
  } else {
    check.verdict = share_verdict::job_not_found;
  }
  bool ok = check.verdict == share_verdict::accepted;
  note_share(job_id, check, ok);  // recorded before the answer, so a reader of the answer finds it
  if (ok) {
    send(reply_ok(id));
  } else {
    reject_reason reason = reason_for(check, pool_dialect::pepepow, config_.style);
    send(reply_error(id, reason.code, reason.message));
  }
}

void pool_session::xel_submit(const std::string& id, json_t* params) {
  const char* job_id = json_is_array(params) ? string_at(params, 1) : nullptr;
  if (scripted_reject(id, job_id)) return;
  const char* nonce = json_is_array(params) ? string_at(params, 2) : nullptr;
  share_check check;
  const xel_job* job = job_id ? xel_jobs_.find(job_id) : nullptr;
  if (!job_id || !nonce) {
    check.verdict = share_verdict::bad_data;
  } else if (!job) {
    check.verdict = share_verdict::job_not_found;
  } else {
    xel_share_context context;
    context.job = job;
    const auto extranonce = from_hex(extranonce_hex_);
    if (extranonce && extranonce->size() == context.extranonce.size())
      std::copy(extranonce->begin(), extranonce->end(), context.extranonce.begin());
    context.pubkey = xel_pubkey_;
    context.difficulty = xel_wire_difficulty(sent_difficulty_);
    context.check_hash = config_.xel_hash_check;
    check = check_xel_share(context, nonce,
                            config_.duplicate_check ? xel_jobs_.accepted_keys(job_id) : nullptr);
  }
  // The official pool answers true before it looks at the share (--answer-first); the record
  // keeps the real verdict either way.
  const bool ok = config_.xel_answer_first || check.verdict == share_verdict::accepted;
  note_share(job_id, check, ok);
  if (ok) {
    send(reply_ok(id));
  } else {
    const reject_reason reason = reason_for(check, pool_dialect::xelis, config_.style);
    send(reply_error(id, reason.code, reason.message));
  }
}

void pool_session::btc_send_job() {
  std::string id = hex_number(static_cast<uint64_t>(jobs_sent_) + 1);
  bool new_block = jobs_sent_ % 3 == 0;  // in between, the same block is re-sent with clean = false
  if (config_.dialect == pool_dialect::xelis) {
    xel_job job = make_xel_job(id, rng_, static_cast<uint64_t>(pool_now_ms()), new_block);
    send(xel_notify_line(job));
    xel_jobs_.add(std::move(job));
    return;
  }
  if (new_block) height_++;
  auto extranonce1 = from_hex(extranonce_hex_).value_or(std::vector<uint8_t>{});
  pepew_job job = make_pepew_job(id, rng_, height_, extranonce1.size() + extranonce2_size_,
                                 static_cast<uint32_t>(pool_now_ms() / 1000), new_block);
  if (!new_block && pepew_jobs_.newest()) job.prevhash = pepew_jobs_.newest()->prevhash;
  job.extranonce1 = std::move(extranonce1);
  job.extranonce2_size = extranonce2_size_;
  send(pepew_notify_line(job));
  pepew_jobs_.add(std::move(job));
}
