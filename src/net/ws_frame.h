// WebSocket (RFC 6455) framing and the opening handshake, shared by the node client, the API
// server and the test node. Pure functions over byte strings; no sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class ws_opcode : uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Control frames carry at most this many payload bytes.
constexpr size_t ws_max_control_payload = 125;

// The Sec-WebSocket-Accept value for a client key.
std::string ws_accept_value(std::string_view key);

// One frame, FIN set. With a mask key (client to server) the payload is masked with it; without
// (server to client) it goes as it is.
std::string ws_encode_frame(ws_opcode opcode, std::string_view payload);
std::string ws_encode_masked_frame(ws_opcode opcode, std::string_view payload, uint32_t mask_key);

struct ws_frame {
  bool fin = false;
  ws_opcode opcode = ws_opcode::text;
  std::string payload;  // unmasked
};

enum class ws_decode_status { frame, need_more, bad_frame, too_large };

// Decodes the first frame of buffer. On `frame`, consumed is the frame's size in bytes. A frame is
// refused (bad_frame) for reserved bits, unknown opcodes, fragmented or oversized control frames,
// or a mask that is not what expect_masked says; a payload above max_payload gives too_large
// before any of it is buffered.
ws_decode_status ws_decode_frame(std::string_view buffer, bool expect_masked, size_t max_payload,
                                 ws_frame& out, size_t& consumed);

// Joins the frames of a message: feed every data frame in order. The result of each call:
// frame complete (message ready in text), need_more (a fragment was taken), bad_frame (a
// continuation without a start, or a new start inside a message), too_large (the whole message
// would exceed max_message).
class ws_message_assembler {
 public:
  explicit ws_message_assembler(size_t max_message) : max_message_(max_message) {}
  ws_decode_status add(ws_frame& frame);
  const std::string& message() const { return message_; }
  ws_opcode message_opcode() const { return opcode_; }
  void reset();

 private:
  size_t max_message_;
  std::string message_;
  ws_opcode opcode_ = ws_opcode::text;
  bool in_message_ = false;
  bool done_ = false;
};

// The client's upgrade request for host:port and path with a base64 key.
std::string ws_client_handshake_request(std::string_view host, int port, std::string_view path,
                                        std::string_view key);

// Checks a server's answer head (everything up to and including the blank line): status 101,
// "Upgrade: websocket" and the accept value that matches key. Header names and the upgrade token
// are compared without regard to case.
bool ws_check_handshake_response(std::string_view head, std::string_view key);

// The upgrade request's path and Sec-WebSocket-Key (empty when the request is not an upgrade).
struct ws_upgrade_request {
  std::string path;
  std::string key;
};
ws_upgrade_request ws_parse_upgrade_request(std::string_view head);

// The value of header name in an HTTP head, without surrounding blanks; empty when absent.
std::string ws_header_value(std::string_view head, std::string_view name);

// A fresh random base64 key of 16 bytes.
std::string ws_random_key();
