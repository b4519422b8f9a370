// XELIS and bitcoin-style (PEPEPOW) job notifications, and the block height read from a coinbase.
#include "net/notify.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "algo/targets.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/settings.h"
#include "net/pool_text.h"
#include "net/session.h"

namespace {

bool is_hex_text(const char* text, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// A string of hex digits of the given length (any even length when length is 0).
const char* hex_param(json_t* params, size_t index, size_t length) {
  const char* text = json_string_value(json_array_get(params, index));
  if (!text) return nullptr;
  size_t actual = strlen(text);
  if (length ? actual != length : actual % 2 != 0) return nullptr;
  return is_hex_text(text, actual) ? text : nullptr;
}

std::vector<uint8_t> hex_bytes(const char* text) {
  std::vector<uint8_t> bytes(strlen(text) / 2);
  hex2bin(bytes.data(), text, bytes.size());
  return bytes;
}

}  // namespace

bool stratum_xelis_notify(stratum_ctx* ctx, json_t* params) {
  if (!json_is_array(params) || json_array_size(params) < 5) return false;
  json_t* stamp = json_array_get(params, 1);
  const char* stamp_text = json_string_value(stamp);
  // A longer timestamp cannot be the 8-byte value the work carries; cutting it would mine stale work.
  if (stamp_text && (strlen(stamp_text) > 16 || !is_hex_text(stamp_text, strlen(stamp_text)))) {
    log_printf(LOG_ERR, "XELIS timestamp is not at most 16 hex digits: %s", pool_text(stamp_text).c_str());
    return false;
  }
  json_t* hash = json_array_get(params, 2);
  const char* job_id = json_string_value(json_array_get(params, 0));
  std::string shown_id;
  {
    mutex_lock guard(ctx->work_lock);
    ctx->job = stratum_job{};
    if (job_id) ctx->job.job_id = job_id;
    shown_id = job_id ? job_id : "NULL";
    const char* hash_text = json_string_value(hash);
    if (!hash_text) {
      log_printf(LOG_ERR, "XELIS missing header_work_hash");
    } else if (strlen(hash_text) != 64) {
      log_printf(LOG_ERR, "XELIS header_work_hash incorrect length: %zu, value: %s", strlen(hash_text),
                 pool_text(hash_text).c_str());
    } else {
      memcpy(ctx->miner_work + xel_work_hash_pos, hash_text, 64);
    }
    memset(ctx->miner_work + xel_work_timestamp_pos, '0', 16);
    if (stamp_text) {
      size_t length = strlen(stamp_text);
      memcpy(ctx->miner_work + xel_work_timestamp_pos + 16 - length, stamp_text, length);
    }
    ctx->job.diff = ctx->next_diff;
    xel_target_from_difficulty(ctx->job.target.data(), ctx->next_diff);
  }
  if (settings.opt_debug) log_printf(LOG_DEBUG, "notify: job_id='%s'", pool_text(shown_id).c_str());
  return true;
}

bool stratum_generic_notify(stratum_ctx* ctx, json_t* params) {
  json_t* branches = json_array_get(params, 4);
  if (!json_is_array(branches)) return false;
  const char* job_id = json_string_value(json_array_get(params, 0));
  const char* prevhash = hex_param(params, 1, 64);
  const char* coinb1 = hex_param(params, 2, 0);
  const char* coinb2 = hex_param(params, 3, 0);
  const char* version = hex_param(params, 5, 8);
  const char* nbits = hex_param(params, 6, 8);
  const char* ntime = hex_param(params, 7, 8);
  if (!job_id || !prevhash || !coinb1 || !coinb2 || !version || !nbits || !ntime) {
    log_printf(LOG_ERR, "Stratum notify: invalid parameters");
    return false;
  }
  std::vector<std::array<uint8_t, 32>> merkle(json_array_size(branches));
  for (size_t i = 0; i < merkle.size(); i++) {
    const char* branch = json_string_value(json_array_get(branches, i));
    if (!branch || strlen(branch) != 64 || !is_hex_text(branch, 64)) {
      log_printf(LOG_ERR, "Stratum notify: invalid Merkle branch");
      return false;
    }
    hex2bin(merkle[i].data(), branch, 32);
  }
  std::vector<uint8_t> part1 = hex_bytes(coinb1), part2 = hex_bytes(coinb2);
  bool clean = json_is_true(json_array_get(params, 8));

  double diff;
  std::array<uint32_t, 8> target{};
  {
    mutex_lock guard(ctx->work_lock);
    stratum_job& job = ctx->job;
    // The extranonce2 counter continues on a repeated job id and starts again on a new one.
    std::vector<uint8_t> previous_xnonce2;
    if (!job.job_id.empty() && job.job_id == job_id && job.xnonce2())
      previous_xnonce2.assign(job.xnonce2(), job.xnonce2() + std::min(ctx->xnonce2_size,
                                                                      job.coinbase.size() - job.xnonce2_offset));
    previous_xnonce2.resize(ctx->xnonce2_size, 0);
    job.coinbase.clear();
    job.coinbase.insert(job.coinbase.end(), part1.begin(), part1.end());
    job.coinbase.insert(job.coinbase.end(), ctx->xnonce1.begin(), ctx->xnonce1.begin() + ctx->xnonce1_size);
    job.xnonce2_offset = job.coinbase.size();
    job.coinbase.insert(job.coinbase.end(), previous_xnonce2.begin(), previous_xnonce2.end());
    job.coinbase.insert(job.coinbase.end(), part2.begin(), part2.end());
    job.coinbase_size = job.coinbase.size();
    job.job_id = job_id;
    hex2bin(job.prevhash.data(), prevhash, 32);
    job.merkle = std::move(merkle);
    job.merkle_count = static_cast<int>(job.merkle.size());
    hex2bin(job.version.data(), version, 4);
    hex2bin(job.nbits.data(), nbits, 4);
    hex2bin(job.ntime.data(), ntime, 4);
    job.clean = clean;
    ctx->block_height = get_block_height(job.coinbase.data(), job.coinbase.size());
    job.diff = ctx->next_diff;
    if (settings.pepepow_mode) difficulty_to_target_words(job.target.data(), job.diff);
    diff = job.diff;
    target = job.target;
  }
  if (settings.pepepow_mode && settings.opt_debug) {
    char text[65];
    for (int word = 7; word >= 0; word--) snprintf(text + 8 * (7 - word), 9, "%08x", target[word]);
    log_printf(LOG_DEBUG, "PEPEPOW notify: diff=%.8f target_be=%s", diff, text);
  }
  return true;
}

int get_block_height(const uint8_t* coinbase, size_t size) {
  const size_t limit = std::min<size_t>(size, 160);
  size_t p = 32;
  while (p < limit && coinbase[p] != 0xFF) p++;
  while (p < limit && coinbase[p] == 0xFF) p++;
  if (p < 34 || p > limit || coinbase[p - 1] != 0xFF || coinbase[p - 2] != 0xFF) return 0;
  if (p + 4 > size) return 0;
  int push = coinbase[p + 1];
  uint32_t height = coinbase[p + 2] | (coinbase[p + 3] << 8);
  if (push == 3 && p + 5 <= size) height |= static_cast<uint32_t>(coinbase[p + 4]) << 16;
  if (push == 4 && p + 6 <= size)
    height |= (static_cast<uint32_t>(coinbase[p + 4]) << 16) | (static_cast<uint32_t>(coinbase[p + 5]) << 24);
  return static_cast<int>(height);
}
