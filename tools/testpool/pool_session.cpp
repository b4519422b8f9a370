// The connection loop of the test pool: reading lines, the job timer, sending and the script.
#include "pool_session.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "core/log.h"

namespace {

std::string counter_hex(uint64_t value, size_t bytes) {
  std::string out(bytes * 2, '0');
  for (size_t i = 0; i < bytes && i < 8; i++) {
    static const char digits[] = "0123456789abcdef";
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    out[out.size() - 2 * i - 2] = digits[b >> 4];
    out[out.size() - 2 * i - 1] = digits[b & 15];
  }
  return out;
}

const char* verdict_name(share_verdict v) {
  switch (v) {
    case share_verdict::accepted: return "accepted";
    case share_verdict::bad_data: return "bad_data";
    case share_verdict::job_not_found: return "job_not_found";
    case share_verdict::wrong_pow_hash: return "wrong_pow_hash";
    case share_verdict::low_difficulty: return "low_difficulty";
    case share_verdict::duplicate: return "duplicate";
    case share_verdict::no_reply: return "no_reply";
  }
  return "unknown";
}

}  // namespace

pool_session::pool_session(int number, pool_shared& shared, std::unique_ptr<pool_stream> stream, std::string peer)
    : number_(number),
      shared_(shared),
      config_(shared.config),
      stream_(std::move(stream)),
      peer_(std::move(peer)),
      rng_(shared.config.seed ? shared.config.seed + static_cast<uint64_t>(number) : std::random_device{}()),
      htn_jobs_(static_cast<size_t>(config_.keep_jobs)),
      pepew_jobs_(static_cast<size_t>(config_.keep_jobs)),
      xel_jobs_(static_cast<size_t>(config_.keep_jobs)) {
  control_seen_ = shared_.control.newest();
  extranonce2_size_ = static_cast<size_t>(config_.extranonce2_size);
  if (!config_.extranonce.empty()) {
    extranonce_hex_ = config_.extranonce;
  } else if (config_.dialect == pool_dialect::xelis) {
    std::array<uint8_t, 32> bytes{};
    for (auto& b : bytes) b = static_cast<uint8_t>(rng_());
    extranonce_hex_ = to_hex(bytes.data(), bytes.size());
  } else if (config_.extranonce_size > 0) {
    extranonce_hex_ = counter_hex(static_cast<uint64_t>(number), static_cast<size_t>(config_.extranonce_size));
  } else if (config_.dialect == pool_dialect::htn && config_.style == htn_style::miningcore) {
    extranonce_hex_ = counter_hex(static_cast<uint64_t>(number), 2);
  }
  if (config_.dialect == pool_dialect::xelis && extranonce_hex_.size() < 64)
    extranonce_hex_.append(64 - extranonce_hex_.size(), '0');
}

bool pool_session::silent() const {
  return silent_here_ || config_.script.silent || shared_.control.silent.load(std::memory_order_relaxed);
}

void pool_session::close(const char* reason) {
  if (!open_) return;
  open_ = false;
  shared_.record.event(number_, "close", std::string(",\"reason\":") + json_quote(reason));
  if (config_.verbose) log_printf(LOG_INFO, "[conn %d] closed: %s", number_, reason);
}

bool pool_session::send(const std::string& line) {
  if (!open_ || silent()) return false;
  std::string data = line + "\n";
  int split = shared_.control.split_delay_ms.load(std::memory_order_relaxed);
  if (split < 0) split = config_.script.split_delay_ms;
  bool ok = true;
  if (split >= 0 && data.size() > 1) {
    size_t half = data.size() / 2;
    ok = stream_->write_all(std::string_view(data).substr(0, half));
    std::this_thread::sleep_for(std::chrono::milliseconds(split));
    ok = ok && stream_->write_all(std::string_view(data).substr(half));
  } else {
    ok = stream_->write_all(data);
  }
  shared_.record.line(number_, "out", line);
  if (config_.verbose) log_printf(LOG_INFO, "[conn %d] > %s", number_, line.c_str());
  if (!ok) close("write failed");
  return ok;
}

std::string pool_session::reply_ok(const std::string& id) const {
  if (config_.dialect == pool_dialect::htn && config_.style == htn_style::miningcore)
    return "{\"result\":true,\"id\":" + id + "}";
  return "{\"id\":" + id + ",\"result\":true,\"error\":null}";
}

std::string pool_session::reply_error(const std::string& id, int code, const std::string& message) const {
  std::string c = std::to_string(code), m = json_quote(message);
  if (config_.dialect == pool_dialect::htn && config_.style == htn_style::miningcore)
    return "{\"error\":{\"code\":" + c + ",\"message\":" + m + ",\"data\":null},\"id\":" + id + "}";
  // Bitcoin-style servers answer a rejected share with a null result.
  const char* result = config_.dialect == pool_dialect::htn ? "false" : "null";
  return "{\"id\":" + id + ",\"result\":" + result + ",\"error\":[" + c + "," + m + ",null]}";
}

void pool_session::send_extranonce(const std::string& hex, int size, bool mining_prefix) {
  extranonce_hex_ = hex;
  if (size > 0) extranonce2_size_ = static_cast<size_t>(size);
  int announced = size > 0 ? size : static_cast<int>(extranonce2_size_);
  std::string method = mining_prefix ? "mining.set_extranonce" : "set_extranonce";
  std::string params = json_quote(hex);
  if (config_.dialect != pool_dialect::htn || config_.style == htn_style::miningcore || mining_prefix) {
    if (config_.dialect == pool_dialect::htn && size <= 0) announced = 8 - static_cast<int>(hex.size() / 2);
    params += "," + std::to_string(announced);
  }
  if (config_.dialect == pool_dialect::htn && config_.style == htn_style::miningcore)
    send("{\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"params\":[" + params + "],\"id\":null}");
  else if (config_.dialect == pool_dialect::htn)
    send("{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"params\":[" + params + "]}");
  else
    send("{\"id\":null,\"method\":\"" + method + "\",\"params\":[" + params + "]}");
}

void pool_session::note_share(const char* job_id, const share_check& check, bool answered_ok,
                              const char* verdict_override) {
  char extra[256];
  std::snprintf(extra, sizeof extra, ",\"job\":%s,\"verdict\":\"%s\",\"share_difficulty\":%.6g,\"answer\":%s",
                json_quote(job_id ? job_id : "").c_str(), verdict_override ? verdict_override : verdict_name(check.verdict),
                check.share_difficulty, answered_ok ? "true" : "false");
  shared_.record.event(number_, "share", extra);
  if (config_.verbose)
    log_printf(LOG_INFO, "[conn %d] share on job %s: %s", number_, job_id ? job_id : "?",
               verdict_name(check.verdict));
}

bool pool_session::scripted_reject(const std::string& id, const char* job_id) {
  std::string message;
  int code = shared_.control.reject(message);
  if (code == 0 && config_.script.reject_code != 0) {
    code = config_.script.reject_code;
    message = config_.script.reject_message;
  }
  if (code == 0) return false;
  note_share(job_id, share_check{}, false, "scripted_reject");
  send(reply_error(id, code, message));
  return true;
}

void pool_session::handle_line(const std::string& raw, int reads) {
  shared_.record.line(number_, "in", raw, reads);
  if (config_.verbose) log_printf(LOG_INFO, "[conn %d] < %s", number_, raw.c_str());
  if (silent()) return;
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (config_.strict_lines && reads > 1) return close("line arrived in pieces");
  if (line.empty()) {
    if (config_.strict_lines) close("empty line");
    return;
  }
  json_error_t error;
  json_ptr root(json_loadb(line.data(), line.size(), 0, &error));
  if (!root || !json_is_object(root.get())) return close("not a JSON object");
  const char* method = json_string_value(json_object_get(root.get(), "method"));
  if (!method) return;  // a reply to one of our requests (ping)
  json_t* id_value = json_object_get(root.get(), "id");
  std::string id = "null";
  if (id_value && !json_is_null(id_value)) {
    char* text = json_dumps(id_value, JSON_ENCODE_ANY | JSON_COMPACT);
    if (text) {
      id = text;
      free(text);
    }
  }
  json_t* params = json_object_get(root.get(), "params");
  if (config_.dialect == pool_dialect::htn)
    htn_request(method, id, params);
  else
    btc_request(method, id, params);
}

bool pool_session::read_and_dispatch(int timeout_ms) {
  char buffer[4096];
  int n = stream_->read_some(buffer, sizeof buffer, timeout_ms);
  if (n < 0) {
    close("peer closed");
    return false;
  }
  if (n == 0) return true;
  inbox_.append(buffer, static_cast<size_t>(n));
  inbox_reads_++;
  size_t start = 0;
  for (size_t end; open_ && (end = inbox_.find('\n', start)) != std::string::npos; start = end + 1) {
    // A line that starts in this read after an earlier line in it came in one piece.
    handle_line(inbox_.substr(start, end - start), start == 0 ? inbox_reads_ : 1);
  }
  inbox_.erase(0, start);
  if (start > 0) inbox_reads_ = inbox_.empty() ? 0 : 1;
  if (inbox_.size() > config_.max_line) {
    shared_.record.line(number_, "in", inbox_.substr(0, 256), inbox_reads_);
    close("line too long");
  }
  return open_;
}

void pool_session::send_job() {
  if (!authorized_ || silent()) return;
  double wanted = shared_.control.difficulty.load(std::memory_order_relaxed);
  // MiningCore repeats the difficulty before every job; the others only when it changes.
  bool always = config_.dialect == pool_dialect::htn && config_.style == htn_style::miningcore;
  if (always || wanted != sent_difficulty_) {
    sent_difficulty_ = wanted;
    send(set_difficulty_line(wanted, config_.dialect, config_.style, config_.diff_format));
  }
  if (config_.dialect == pool_dialect::htn)
    htn_send_job();
  else
    btc_send_job();
  jobs_sent_++;
  after_jobs();
}

void pool_session::after_jobs() {
  const auto& s = config_.script;
  if (s.garbage_after_jobs == jobs_sent_) send(std::string("{\"id\":1,\"result\":tru\x01\x7f garbage }{ \"", 30));
  if (s.oversized_after_jobs == jobs_sent_) apply({control_kind::oversized, "", double(s.oversized_bytes), 0});
  if (s.reconnect_after_jobs == jobs_sent_) apply({control_kind::reconnect, s.reconnect_to, 0, 0});
  if (s.extranonce_after_jobs == jobs_sent_)
    send_extranonce(s.new_extranonce, 0, s.extranonce_mining_prefix);
  if (s.silent_after_jobs == jobs_sent_ && !silent_here_) {
    silent_here_ = true;
    shared_.record.event(number_, "silent");
  }
  if (s.drop_after_jobs == jobs_sent_) close("scripted drop after jobs");
}

void pool_session::apply(const control_command& command) {
  switch (command.kind) {
    case control_kind::talk:
      silent_here_ = false;
      break;
    case control_kind::drop:
      close("dropped by control");
      break;
    case control_kind::garbage:
      send(std::string("{\"id\":1,\"result\":tru\x01\x7f garbage }{ \"", 30));
      break;
    case control_kind::oversized: {
      std::string head = "{\"id\":null,\"method\":\"client.filler\",\"params\":[\"";
      size_t total = static_cast<size_t>(command.number);
      size_t fill = total > head.size() + 3 ? total - head.size() - 3 : 0;
      send(head + std::string(fill, 'A') + "\"]}");
      break;
    }
    case control_kind::reconnect: {
      size_t colon = command.text.rfind(':');
      send("{\"id\":null,\"method\":\"client.reconnect\",\"params\":[" + json_quote(command.text.substr(0, colon)) +
           "," + command.text.substr(colon + 1) + ",0]}");
      break;
    }
    case control_kind::set_extranonce:
      send_extranonce(command.text, static_cast<int>(command.number), command.code == 1);
      break;
    case control_kind::job:
      send_job();
      break;
    case control_kind::raw:
      send(command.text);
      break;
    case control_kind::ping:
      send("{\"id\":" + std::to_string(next_request_id_++) + ",\"method\":\"mining.ping\",\"params\":[]}");
      break;
    default:
      break;  // pool-wide modes are read from the board directly
  }
}

void pool_session::run() {
  connected_at_ = clock::now();
  next_ping_at_ = connected_at_ + std::chrono::milliseconds(std::max(config_.ping_interval_ms, 0));
  shared_.record.event(number_, "connect", ",\"peer\":" + json_quote(peer_) + ",\"tls\":" +
                                               (stream_->is_tls() ? "true" : "false"));
  std::string error;
  if (!stream_->handshake(5000, error)) return close(("TLS handshake failed: " + error).c_str());
  const auto& s = config_.script;
  while (open_ && !shared_.stop.load(std::memory_order_relaxed)) {
    for (const auto& command : shared_.control.since(control_seen_)) {
      apply(command);
      if (!open_) return;
    }
    auto now = clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - connected_at_).count();
    if (s.silent_after_ms >= 0 && elapsed >= s.silent_after_ms && !silent_here_) {
      silent_here_ = true;
      shared_.record.event(number_, "silent");
    }
    if (s.drop_after_ms >= 0 && elapsed >= s.drop_after_ms) return close("scripted drop after time");
    if (authorized_ && now >= next_job_at_) {
      send_job();
      int low = config_.job_interval_min_ms, high = config_.job_interval_max_ms;
      int wait = low + static_cast<int>(rng_() % static_cast<uint64_t>(high - low + 1));
      next_job_at_ = clock::now() + std::chrono::milliseconds(wait);
    }
    if (config_.ping_interval_ms > 0 && subscribed_ && now >= next_ping_at_) {
      apply({control_kind::ping, "", 0, 0});
      next_ping_at_ = now + std::chrono::milliseconds(config_.ping_interval_ms);
    }
    int timeout = 20;
    if (authorized_) {
      auto until_job = std::chrono::duration_cast<std::chrono::milliseconds>(next_job_at_ - clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(until_job, 0, 20));
    }
    if (!read_and_dispatch(timeout)) return;
  }
  close(shared_.stop.load() ? "pool stopping" : "closed");
}
