// Submit line formatting for each dialect.
#include "net/submit_format.h"

#include <cstdio>
#include <cstring>

#include "net/work.h"

// Each byte becomes two lower-case hex digits, high nibble first, so the result is always exactly
// 2 * len characters; for example {0x0a, 0xff} gives "0aff".
std::string bytes_to_hex(const uint8_t* bytes, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::string htn_nonce_text(uint64_t nonce) {
  char text[17];
  // "%016llx" zero-pads to 16 digits, so 0x1234 gives "0000000000001234"; the 17-byte buffer holds
  // those 16 digits plus the terminator.
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(nonce));
  return text;
}

double htn_share_difficulty(const std::array<uint8_t, 32>& pow_hash) {
  uint64_t v = 0;
  // Bytes 31 down to 24 are folded most significant first, so byte 31 lands in the top 8 bits of
  // v; the last eight digest bytes are read as a little-endian 64-bit number.
  for (int i = 31; i >= 24; i--) v = (v << 8) | pow_hash[i];
  // The zero check avoids a division by zero. When v equals 4294901760 the difficulty is 1.0, and
  // halving v doubles it.
  return v == 0 ? 0.0 : 4294901760.0 / static_cast<double>(v);
}

namespace {
// A pool-controlled job id or a user-chosen worker must not break the JSON line.
bool json_safe(const std::string& s) {
  // Bytes are read as unsigned char, so UTF-8 bytes of 0x80 and above pass. Only a quote, a
  // backslash or a control byte below 0x20 rejects the string.
  for (unsigned char c : s)
    if (c == '"' || c == '\\' || c < 0x20) return false;
  return true;
}

std::string bounded(const char* text, int written, size_t size) {
  // snprintf returns the length it wanted to write. A negative value means an error, and a value
  // of at least size means the text was cut: with size 1024 and written 1024, only 1023 characters
  // were stored. Both cases give an empty string rather than a truncated JSON line.
  if (written < 0 || static_cast<size_t>(written) >= size) return {};
  return std::string(text, static_cast<size_t>(written));
}
}  // namespace

std::string htn_submit_line(const work& w) {
  // Unsafe text and an overlong line both give the same empty result, which every formatter here
  // uses to mean "send nothing".
  if (!json_safe(w.worker) || !json_safe(w.vek_job_id)) return {};
  const std::string nonce = htn_nonce_text(w.nonce);
  // The 32-byte digest goes out as 64 hex digits in byte order.
  const std::string hash = bytes_to_hex(w.pow_hash.data(), w.pow_hash.size());
  char line[1024];
  int n = snprintf(line, sizeof line,
                   "{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"%s\",\"%s\",\"%s\",\"%s\"]}",
                   w.worker.c_str(), w.vek_job_id.c_str(), nonce.c_str(), hash.c_str());
  return bounded(line, n, sizeof line);
}

std::string xel_submit_line(const std::string& worker, const std::string& job_id,
                            const std::array<uint8_t, 8>& nonce) {
  if (!json_safe(worker) || !json_safe(job_id)) return {};
  // The XEL nonce is printed in array byte order, not as a number the way htn_nonce_text prints
  // its nonce.
  const std::string nonce_text = bytes_to_hex(nonce.data(), nonce.size());
  char line[1024];
  int n = snprintf(line, sizeof line,
                   "{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"%s\",\"%s\",\"%s\"]}",
                   worker.c_str(), job_id.c_str(), nonce_text.c_str());
  return bounded(line, n, sizeof line);
}

std::string header_word_text(uint32_t word, bool as_number) {
  if (as_number) {
    char text[9];
    snprintf(text, sizeof text, "%08x", word);
    return text;
  }
  uint8_t bytes[4];
  // memcpy keeps the word's bytes in host memory order. On a little-endian host, 0x12345678 gives
  // "78563412", while as_number gives "12345678".
  memcpy(bytes, &word, 4);
  return bytes_to_hex(bytes, 4);
}

std::string generic_submit_line(const std::string& wallet, const work& w, bool pepepow) {
  if (!json_safe(wallet) || !json_safe(w.job_id)) return {};
  const std::string xnonce2 = bytes_to_hex(w.xnonce2.data(), w.xnonce2.size());
  // pepepow selects the numeric form for both ntime and nonce.
  const std::string ntime = header_word_text(w.data[17], pepepow);
  const std::string nonce = header_word_text(w.data[19], pepepow);
  char line[1024];
  int n = snprintf(line, sizeof line,
                   "{\"method\": \"mining.submit\", \"params\": [\"%s\", \"%s\", \"%s\", \"%s\", "
                   "\"%s\"], \"id\":4}",
                   wallet.c_str(), w.job_id.c_str(), xnonce2.c_str(), ntime.c_str(), nonce.c_str());
  return bounded(line, n, sizeof line);
}

std::string pepepow_solution_key(const work& w) {
  // vek_job_id wins when it is set. If both ids are empty, the result is an empty key.
  const std::string& job = w.vek_job_id.empty() ? w.job_id : w.vek_job_id;
  if (job.empty()) return {};
  // An empty extranonce2 is written as "0", so the key always has three parts. For example, job
  // "ab" with no extranonce2 and nonce word 0x1f gives "ab_0_0000001f".
  std::string xnonce2 = w.xnonce2.empty() ? "0" : bytes_to_hex(w.xnonce2.data(), w.xnonce2.size());
  char nonce[9];
  snprintf(nonce, sizeof nonce, "%08x", w.data[19]);
  return job + "_" + xnonce2 + "_" + nonce;
}
