// stratum_gen_work: turns a connection's current job into work, one path per dialect.
#include "net/gen_work.h"
#include "net/pool_text.h"

#include <cmath>
#include <memory>
#include <cstring>
#include <string>

#include "algo/hoohash.h"
#include "algo/pepew.h"
#include "algo/targets.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "net/stratum_ctx.h"
#include "net/submit_dedup.h"
#include "net/work.h"
#include "net/work_ring.h"

double network_difficulty_from_nbits(uint32_t nbits_be) {
  const int exponent = static_cast<int>(nbits_be >> 24);
  const uint32_t mantissa = nbits_be & 0xFFFFFFu;
  if (mantissa == 0) return 0;
  double diff = 65535.0 / mantissa;
  for (int e = exponent; e < 29; e++) diff *= 256.0;
  for (int e = exponent; e > 29; e--) diff /= 256.0;
  return diff;
}

void extranonce2_increment(uint8_t* bytes, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (++bytes[i] != 0) break;
}

bool work_dialect_htn() { return settings.opt_vek && !settings.pepepow_mode; }

static bool is_fee_connection(const stratum_ctx* ctx) { return ctx->role == connection_role::fee; }

recent_job_ring& recent_jobs_of(const stratum_ctx* ctx) {
  return is_fee_connection(ctx) ? devfee_recent_jobs : user_recent_jobs;
}

submitted_id_list& submitted_ids_of(const stratum_ctx* ctx) {
  return is_fee_connection(ctx) ? devfee_submitted_ids : user_submitted_ids;
}

void work_forget_session(const stratum_ctx* ctx) {
  // Only the two mined connections own lists; a probe connection's reset touches nothing.
  if (ctx->role == connection_role::probe) return;
  recent_jobs_clear(recent_jobs_of(ctx));
  submitted_ids_clear(submitted_ids_of(ctx));
}

static uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
static uint32_t load_word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

static bool gen_work_htn(stratum_ctx* ctx, work& w) REQUIRES(ctx->work_lock) {
  if (!ctx->vek_job_ready) {
    log_printf(LOG_WARNING, "HOOHASH: dropping or deferring job, subscribe not complete");
    return false;
  }
  work_free_owned(w);
  if (ctx->vek_header_len < work_min_header_len || ctx->vek_header_len > work_max_header_len) {
    log_printf(LOG_ERR, "HOOHASH: Invalid vek_header_len %zu, expected >= 40 and <= %zu",
               ctx->vek_header_len, work_max_header_len);
    return false;
  }
  w.vek_job_id.assign(ctx->vek_job_id, strnlen(ctx->vek_job_id, sizeof ctx->vek_job_id));
  w.vek_extranonce.assign(ctx->vek_extranonce, strnlen(ctx->vek_extranonce, sizeof ctx->vek_extranonce));
  w.target_be = ctx->vek_target;
  recent_jobs_record(recent_jobs_of(ctx), w.vek_job_id);
  for (size_t i = 0; i < 32; i++) w.target_le[i] = w.target_be[31 - i];
  w.vek_header_len = ctx->vek_header_len;
  w.header.fill(0);
  memcpy(w.header.data(), ctx->vek_header.data(), ctx->vek_header_len);
  // Fee shares carry the identity the fee connection authorized with, never the user's wallet.
  const std::string& name = ctx->submit_identity.empty() ? settings.user : ctx->submit_identity;
  w.worker = name.substr(0, work_max_worker_len);
  w.is_devfee = fee_window_active.load(std::memory_order_relaxed) ? 1 : 0;
  memcpy(w.target.data(), w.target_be.data(), 32);
  w.targetdiff = ctx->sharediff;
  w.sharediff = ctx->sharediff;
  net_diff.store(ctx->sharediff, std::memory_order_relaxed);
  if (settings.opt_debug) {
    log_printf(LOG_DEBUG, "HOOHASH: job_id=%s extranonce=%s target=%s header_len=%zu",
               w.vek_job_id.c_str(), w.vek_extranonce.c_str(),
               bin2hex(w.target_be.data(), 32).c_str(), w.vek_header_len);
    log_printf(LOG_DEBUG, "HOOHASH: header (hex): %s",
               bin2hex(w.header.data(), w.vek_header_len).c_str());
  }
  w.nonce_base = nonce_rng_next();
  if (settings.slow_cpu) {
    auto matrix = std::make_unique<hoohash_matrix>();
    hoohash_generate_matrix(w.header.data(), matrix.get());
    w.matrix.assign(matrix->m, matrix->m + hoohash_dim * hoohash_dim);
  } else {
    w.matrix.clear();
  }
  return true;
}

// Returns the difficulty to announce, or NaN when nothing is announced.
static bool gen_work_xelis(stratum_ctx* ctx, work& w) REQUIRES(ctx->work_lock) {
  if (!ctx->xelis_ready) {
    log_printf(LOG_INFO, "XELIS: dropping or deferring job, subscribe not complete");
    return false;
  }
  work_free_owned(w);
  w.job_id = ctx->job.job_id;
  const char* mw = ctx->miner_work;
  std::string text(mw, xel_miner_work_chars);
  auto field = [&](size_t pos, size_t digits) { return text.substr(pos, digits); };
  hex2bin(w.xel_header_hash.data(), field(xel_work_hash_pos, 64).c_str(), 32);
  hex2bin(w.xel_timestamp.data(), field(xel_work_timestamp_pos, 16).c_str(), 8);
  hex2bin(w.xel_extranonce.data(), field(xel_work_extranonce_pos, 64).c_str(), 32);
  hex2bin(w.xel_pubkey.data(), field(xel_work_pubkey_pos, 64).c_str(), 32);
  if (settings.opt_debug) {
    uint64_t ts = 0;
    for (uint8_t b : w.xel_timestamp) ts = (ts << 8) | b;
    log_printf(LOG_DEBUG, "XELIS: miner_work buffer: %s", text.c_str());
    log_printf(LOG_DEBUG, "XELIS: header hash: %s", bin2hex(w.xel_header_hash.data(), 32).c_str());
    log_printf(LOG_DEBUG, "XELIS: timestamp (hex): %s", bin2hex(w.xel_timestamp.data(), 8).c_str());
    log_printf(LOG_DEBUG, "XELIS: timestamp (uint64): %lu", static_cast<unsigned long>(ts));
    log_printf(LOG_DEBUG, "XELIS: nonce: %s", "0000000000000000");
    log_printf(LOG_DEBUG, "XELIS: extranonce: %s", bin2hex(w.xel_extranonce.data(), 32).c_str());
    log_printf(LOG_DEBUG, "XELIS: pubkey: %s", bin2hex(w.xel_pubkey.data(), 32).c_str());
  }
  w.target = ctx->job.target;
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "XELIS: target: %s",
               bin2hex(reinterpret_cast<const uint8_t*>(w.target.data()), 32).c_str());
  uint8_t* buf = w.xel_buffer.data();
  memcpy(buf, w.xel_header_hash.data(), 32);
  memcpy(buf + 32, w.xel_timestamp.data(), 8);
  memset(buf + 40, 0, 8);
  memcpy(buf + 48, w.xel_extranonce.data(), 32);
  memcpy(buf + 80, w.xel_pubkey.data(), 32);
  w.xel_buffer_len = xel_buffer_size;
  w.xel_nonce_offset = xel_nonce_offset_default;
  if (settings.opt_debug) {
    log_printf(LOG_DEBUG, "XELIS: mining buffer built, len=%zu", w.xel_buffer_len);
    log_printf(LOG_DEBUG, "XELIS: mining buffer: %s", bin2hex(buf, xel_buffer_size).c_str());
    log_printf(LOG_DEBUG, "XELIS: nonce injection offset: %d", static_cast<int>(w.xel_nonce_offset));
  }
  w.data[0] = 1;
  w.is_devfee = fee_window_active.load(std::memory_order_relaxed) ? 1 : 0;
  w.targetdiff = ctx->job.diff;
  return true;
}

static bool gen_work_generic(stratum_ctx* ctx, work& w) REQUIRES(ctx->work_lock) {
  if (ctx->job.job_id.empty()) {
    log_printf(LOG_WARNING, "stratum_gen_work called with no job_id yet (not subscribed/authorized?)");
    return false;
  }
  w.job_id = ctx->job.job_id;
  w.xnonce2_len = ctx->xnonce2_size;
  const uint8_t* xn2 = ctx->job.xnonce2();
  const size_t xn2_len =
      (xn2 && ctx->job.xnonce2_offset + ctx->xnonce2_size <= ctx->job.coinbase.size()) ? ctx->xnonce2_size : 0;
  w.xnonce2.assign(xn2, xn2 + xn2_len);
  uint8_t root[32];
  sha256d(ctx->job.coinbase.data(), ctx->job.coinbase.size(), root);
  for (const auto& branch : ctx->job.merkle) {
    uint8_t pair[64];
    memcpy(pair, root, 32);
    memcpy(pair + 32, branch.data(), 32);
    sha256d(pair, 64, root);
  }
  if (xn2_len) extranonce2_increment(ctx->job.xnonce2(), xn2_len);
  const bool pepepow = settings.pepepow_mode;
  w.data.fill(0);
  w.data[0] = swap32(load_word(ctx->job.version.data()));
  for (int i = 0; i < 8; i++) w.data[1 + i] = swap32(load_word(ctx->job.prevhash.data() + 4 * i));
  for (int i = 0; i < 8; i++) {
    const uint32_t word = load_word(root + 4 * i);
    w.data[9 + i] = pepepow ? word : swap32(word);
  }
  w.data[17] = load_word(ctx->job.ntime.data());
  w.data[18] = load_word(ctx->job.nbits.data());
  if (pepepow) {
    w.data[17] = swap32(w.data[17]);
    w.data[18] = swap32(w.data[18]);
  }
  w.data[19] = pepepow ? static_cast<uint32_t>(nonce_rng_next()) : 0;
  w.data[20] = 0x80000000u;
  w.data[31] = 640;
  if (settings.show_diff || settings.max_diff > 0) {
    const uint32_t nbits_be = swap32(load_word(ctx->job.nbits.data()));
    net_diff.store(network_difficulty_from_nbits(nbits_be), std::memory_order_relaxed);
  }
  if (pepepow) {
    w.target = ctx->job.target;
    w.targetdiff = ctx->job.diff;
  }
  return true;
}

static bool gen_work_dialect(stratum_ctx* ctx, work& w) {
  if (work_dialect_htn()) {
    double sharediff = 0;
    bool built;
    {
      mutex_lock guard(ctx->work_lock);
      built = gen_work_htn(ctx, w);
      sharediff = ctx->sharediff;
    }
    if (built && last_stratum_diff.load(std::memory_order_relaxed) != sharediff)
      last_stratum_diff.store(sharediff, std::memory_order_relaxed);
    return built;
  }
  if (modes.xel_mode) {
    double job_diff = 0;
    {
      mutex_lock guard(ctx->work_lock);
      if (!gen_work_xelis(ctx, w)) return false;
      job_diff = ctx->job.diff;
    }
    if (last_stratum_diff.load(std::memory_order_relaxed) != job_diff) {
      last_stratum_diff.store(job_diff, std::memory_order_relaxed);
      const bool window = fee_window_active.load(std::memory_order_relaxed) != 0;
      const bool fee_ctx = is_fee_connection(ctx);
      if (window == fee_ctx) {
        char suffix[64] = "";
        if (settings.show_diff) snprintf(suffix, sizeof suffix, " (%.8f)", w.targetdiff);
        log_printf(LOG_WARNING, "[%s] New stratum difficulty %g%s", ctx->label(), job_diff, suffix);
      }
    }
    return true;
  }
  double job_diff = 0;
  {
    mutex_lock guard(ctx->work_lock);
    if (!gen_work_generic(ctx, w)) return false;
    job_diff = ctx->job.diff;
  }
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "DEBUG: job_id='%s' extranonce2=%s ntime=%08x", pool_text(w.job_id).c_str(),
               bin2hex(w.xnonce2.data(), w.xnonce2.size()).c_str(), swap32(w.data[17]));
  const double d = job_diff / (settings.diff_factor * 65536.0);
  difficulty_to_target_words(w.target.data(), d);
  w.targetdiff = d;
  if (last_stratum_diff.load(std::memory_order_relaxed) != job_diff) {
    last_stratum_diff.store(job_diff, std::memory_order_relaxed);
    char suffix[64] = "";
    if (settings.show_diff && w.targetdiff != job_diff)
      snprintf(suffix, sizeof suffix, " (%.8f)", w.targetdiff);
    if (w.is_devfee == 0)
      log_printf(LOG_WARNING, "New PEPEPOW User stratum difficulty %g%s", job_diff, suffix);
    else if (fee_window_active.load(std::memory_order_relaxed))
      log_printf(LOG_WARNING, "New DevFee stratum difficulty %g%s", job_diff, suffix);
  }
  return true;
}

bool stratum_gen_work(stratum_ctx* ctx, work& w) {
  // Read before building: a reset in between leaves the work marked with the ended session.
  const uint64_t serial = ctx->session_serial.load();
  if (!gen_work_dialect(ctx, w)) return false;
  w.session_serial = serial;
  return true;
}
