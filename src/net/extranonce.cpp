// Extranonce values from a subscribe reply or a "mining.set_extranonce" request.
#include <cstring>

#include "core/hex.h"
#include "core/log.h"
#include "core/settings.h"
#include "net/session.h"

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
  size_t bytes = strlen(xnonce1) / 2;
  {
    mutex_lock guard(ctx->work_lock);
    ctx->xnonce1.assign(bytes, 0);
    ctx->xnonce1_size = bytes;
    hex2bin(ctx->xnonce1.data(), xnonce1, bytes);
    ctx->xnonce2_size = static_cast<size_t>(size);
  }
  if (index == 0 && settings.opt_debug)
    log_printf(LOG_DEBUG, "Stratum set nonce %s with extranonce2 size=%d", xnonce1, static_cast<int>(size));
  return true;
}
