// Hex text to bytes and bytes to lower-case hex text.
#include "core/hex.h"

#include "core/log.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Peer text goes to the console: control bytes are shown as '?' so they cannot drive the terminal.
char printable(char c) { return (c >= 0x20 && c < 0x7F) ? c : '?'; }

}  // namespace

bool hex2bin(unsigned char* out, const char* hexstr, size_t len) {
  while (*hexstr && len) {
    if (!hexstr[1]) {
      log_printf(LOG_ERR, "hex2bin str truncated");
      return false;
    }
    const int hi = hex_value(hexstr[0]);
    const int lo = hex_value(hexstr[1]);
    if (hi < 0 || lo < 0) {
      const char pair[3] = {printable(hexstr[0]), printable(hexstr[1]), '\0'};
      log_printf(LOG_ERR, "hex2bin failed on '%s'", pair);
      return false;
    }
    *out++ = (unsigned char)(hi << 4 | lo);
    hexstr += 2;
    --len;
  }
  return len == 0;
}

void bin2hex(char* out, const unsigned char* in, size_t len) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 0x0F];
  }
  out[2 * len] = '\0';
}

std::string bin2hex(const unsigned char* in, size_t len) {
  std::string text(2 * len, '\0');
  bin2hex(text.data(), in, len);  // the terminating NUL lands in the string's own terminator slot
  return text;
}
