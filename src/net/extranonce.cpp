// Extranonce values from a subscribe reply or a "mining.set_extranonce" request.
#include <cctype>
#include <cstring>

#include "core/hex.h"
#include "core/log.h"
#include "core/settings.h"
#include "net/pool_text.h"
#include "net/session.h"

namespace {
constexpr size_t max_extranonce1_bytes = 64;

bool is_hex_digits(const char* text, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}
}  // namespace

bool parse_extranonce(stratum_ctx* ctx, json_t* params, int index) {
  const char* xnonce1 = json_string_value(json_array_get(params, index));
  if (!xnonce1) {
    log_printf(LOG_ERR, "Failed to get extranonce1");
    return false;
  }
  json_t* size_value = json_array_get(params, index + 1);
  json_int_t size = json_is_integer(size_value) ? json_integer_value(size_value) : 0;
  // Read as a 32-bit value, as pools send it; a huge value must not wrap into the valid range.
  if (size < INT32_MIN || size > INT32_MAX) size = -1;
  if (size == 0) {
    log_printf(LOG_ERR, "Failed to get extranonce2_size");
    return false;
  }
  if (size < 2 || size > 32) {
    log_printf(LOG_INFO, "Failed to get valid n2size in parse_extranonce");
    return false;
  }
  // Every byte of extranonce1 goes into the coinbase: a value that is not whole hex bytes would make
  // every share of the session invalid.
  const size_t digits = strlen(xnonce1);
  if (digits % 2 != 0 || digits > 2 * max_extranonce1_bytes || !is_hex_digits(xnonce1, digits)) {
    log_printf(LOG_ERR, "Extranonce1 is not hex: %s", pool_text(xnonce1).c_str());
    return false;
  }
  size_t bytes = digits / 2;
  {
    mutex_lock guard(ctx->work_lock);
    ctx->xnonce1.assign(bytes, 0);
    ctx->xnonce1_size = bytes;
    hex2bin(ctx->xnonce1.data(), xnonce1, bytes);
    ctx->xnonce2_size = static_cast<size_t>(size);
  }
  if (index == 0 && settings.opt_debug)
    log_printf(LOG_DEBUG, "Stratum set nonce %s with extranonce2 size=%d", pool_text(xnonce1).c_str(), static_cast<int>(size));
  return true;
}
