// WebSocket framing, message assembly and the opening handshake (RFC 6455).
#include "net/ws_frame.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Appended to the client's key before hashing, as the handshake requires, in ws_accept_value.
constexpr const char* ws_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Header values and request paths longer than this are treated as absent (empty).
constexpr size_t max_header_value = 255;

std::string base64(const unsigned char* data, size_t size) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL. For a 20-byte SHA-1
  // digest that is 28 characters in a 29-byte buffer, and resize then drops the NUL.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool known_opcode(uint8_t op) {
  // Continuation, text, binary, close, ping and pong; ws_decode_frame refuses every other opcode.
  return op == 0x0 || op == 0x1 || op == 0x2 || op == 0x8 || op == 0x9 || op == 0xA;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string encode(ws_opcode opcode, std::string_view payload, const uint8_t* mask) {
  std::string out;
  out.reserve(payload.size() + 14);
  // FIN is always set, so each encoded frame carries a whole message. The 14 reserved bytes cover
  // the largest header: 2, then 8 length bytes, then 4 mask bytes.
  out.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
  const uint8_t mask_bit = mask ? 0x80 : 0;
  const uint64_t size = payload.size();
  if (size < 126) {
    out.push_back(static_cast<char>(mask_bit | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  if (!mask) {
    out.append(payload);
    return out;
  }
  // The four mask bytes follow the length, and payload byte i is XORed with mask byte i mod 4.
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); i++)
    out.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
  return out;
}

}  // namespace

std::string ws_accept_value(std::string_view key) {
  std::string material(key);
  material += ws_guid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  return base64(digest, sizeof digest);
}

std::string ws_encode_frame(ws_opcode opcode, std::string_view payload) {
  return encode(opcode, payload, nullptr);
}

std::string ws_encode_masked_frame(ws_opcode opcode, std::string_view payload, uint32_t mask_key) {
  // The key goes out big-endian: 0x11223344 becomes the bytes 11 22 33 44.
  const uint8_t mask[4] = {static_cast<uint8_t>(mask_key >> 24),
                           static_cast<uint8_t>(mask_key >> 16),
                           static_cast<uint8_t>(mask_key >> 8), static_cast<uint8_t>(mask_key)};
  return encode(opcode, payload, mask);
}

ws_decode_status ws_decode_frame(std::string_view buffer, bool expect_masked, size_t max_payload,
                                 ws_frame& out, size_t& consumed) {
  // Until a whole frame is buffered, need_more is returned and out and consumed are left
  // untouched. The caller keeps its bytes and calls again with more.
  if (buffer.size() < 2) return ws_decode_status::need_more;
  const uint8_t b0 = static_cast<uint8_t>(buffer[0]), b1 = static_cast<uint8_t>(buffer[1]);
  const uint8_t op = b0 & 0x0F;
  // The three reserved bits must be zero, because no extension is used.
  if ((b0 & 0x70) != 0 || !known_opcode(op)) return ws_decode_status::bad_frame;
  const bool fin = (b0 & 0x80) != 0, masked = (b1 & 0x80) != 0;
  // The caller says whether the peer must mask. A frame that differs in either direction is
  // refused.
  if (masked != expect_masked) return ws_decode_status::bad_frame;
  uint64_t size = b1 & 0x7F;
  size_t at = 2;
  if (size == 126 || size == 127) {
    const size_t bytes = size == 126 ? 2 : 8;
    if (buffer.size() < at + bytes) return ws_decode_status::need_more;
    size = 0;
    for (size_t i = 0; i < bytes; i++) size = (size << 8) | static_cast<uint8_t>(buffer[at + i]);
    at += bytes;
    // The shortest form is required, and the top bit of the 64-bit form must be clear.
    if ((bytes == 2 && size < 126) || (bytes == 8 && (size <= 0xFFFF || (size >> 63) != 0)))
      return ws_decode_status::bad_frame;
  }
  const bool control = (op & 0x8) != 0;
  // Control opcodes (0x8 to 0xA) must be unfragmented and within ws_max_control_payload.
  if (control && (!fin || size > ws_max_control_payload)) return ws_decode_status::bad_frame;
  // Checked from the header alone, before the payload has arrived, so an oversized frame is
  // reported without waiting for its bytes.
  if (size > max_payload) return ws_decode_status::too_large;
  uint8_t mask[4] = {};
  if (masked) {
    if (buffer.size() < at + 4) return ws_decode_status::need_more;
    memcpy(mask, buffer.data() + at, 4);
    at += 4;
  }
  // Here at is at most buffer.size(), so the subtraction cannot wrap.
  if (buffer.size() - at < size) return ws_decode_status::need_more;
  out.fin = fin;
  out.opcode = static_cast<ws_opcode>(op);
  out.payload.assign(buffer.data() + at, static_cast<size_t>(size));
  if (masked)
    for (size_t i = 0; i < out.payload.size(); i++)
      out.payload[i] = static_cast<char>(out.payload[i] ^ mask[i & 3]);
  // Set only on success; the caller drops this many bytes from the front of its buffer.
  consumed = at + static_cast<size_t>(size);
  return ws_decode_status::frame;
}

void ws_message_assembler::reset() {
  message_.clear();
  in_message_ = false;
  done_ = false;
}

ws_decode_status ws_message_assembler::add(ws_frame& frame) {
  // A finished message stays readable until the next add, which then starts afresh.
  if (done_) reset();
  if (frame.opcode == ws_opcode::continuation) {
    // A continuation with no open message, or a new data frame while one is open, is refused.
    if (!in_message_) return ws_decode_status::bad_frame;
  } else {
    if (in_message_) return ws_decode_status::bad_frame;
    opcode_ = frame.opcode;
    message_.clear();
    in_message_ = true;
  }
  // The limit applies to the assembled total; on overflow the partial message is discarded.
  if (message_.size() + frame.payload.size() > max_message_) {
    reset();
    return ws_decode_status::too_large;
  }
  message_ += frame.payload;
  // A non-final fragment is kept and need_more reported.
  if (!frame.fin) return ws_decode_status::need_more;
  in_message_ = false;
  done_ = true;
  return ws_decode_status::frame;
}

std::string ws_client_handshake_request(std::string_view host, int port, std::string_view path,
                                        std::string_view key) {
  std::string out = "GET ";
  out.append(path.empty() ? "/" : path);
  out += " HTTP/1.1\r\nHost: ";
  out.append(host);
  // The Host header always carries the port, even a default one.
  out += ":" + std::to_string(port);
  out += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  out.append(key);
  out += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return out;
}

// Skips the first line (the request or status line), then checks each CRLF-ended line for a
// case-insensitive name match. The first match wins, with spaces and tabs trimmed, so "Upgrade:
// WebSocket " gives "WebSocket".
std::string ws_header_value(std::string_view head, std::string_view name) {
  size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos) {
    line_start += 2;
    size_t line_end = head.find("\r\n", line_start);
    std::string_view line =
        head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                   : line_end - line_start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && equal_nocase(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      if (value.size() > max_header_value) return "";
      return std::string(value);
    }
    line_start = line_end;
  }
  return "";
}

bool ws_check_handshake_response(std::string_view head, std::string_view key) {
  // "HTTP/1.1 101 ..." exactly: any other status is a refusal.
  if (head.size() < 12 || head.substr(0, 9) != "HTTP/1.1 " || head.substr(9, 3) != "101")
    return false;
  // Compared without case, so "WebSocket" passes.
  if (!equal_nocase(ws_header_value(head, "Upgrade"), "websocket")) return false;
  const std::string accept = ws_header_value(head, "Sec-WebSocket-Accept");
  // An absent or overlong accept header is refused before the comparison.
  return !accept.empty() && accept == ws_accept_value(key);
}

ws_upgrade_request ws_parse_upgrade_request(std::string_view head) {
  ws_upgrade_request out;
  // On any failure both key and path stay empty. Path is filled only when a key was found, so an
  // empty key marks refusal.
  if (head.substr(0, 4) != "GET ") return out;
  size_t end = head.find(' ', 4);
  // Paths longer than max_header_value are refused like malformed requests.
  if (end == std::string_view::npos || end - 4 > max_header_value) return out;
  std::string path(head.substr(4, end - 4));
  if (!equal_nocase(ws_header_value(head, "Upgrade"), "websocket")) return out;
  out.key = ws_header_value(head, "Sec-WebSocket-Key");
  if (!out.key.empty()) out.path = path;
  return out;
}

std::string ws_random_key() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = static_cast<unsigned char>(rand());
  // 16 bytes encode to 24 base64 characters.
  return base64(bytes, sizeof bytes);
}
