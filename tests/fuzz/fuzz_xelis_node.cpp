// What a XELIS node sends the node client: websocket frames and their assembly, the upgrade
// answer, and the JSON-RPC messages, chosen by the first byte; each result checked for its bounds.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "net/ws_frame.h"
#include "net/xelis_node.h"
#include "net/xelis_node_messages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

namespace {

constexpr size_t max_payload = 4096;

bool printable(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return true;
}

// Frames one after another, as the receiver takes them from its buffer.
void frames(const std::string& bytes, bool masked) {
  ws_message_assembler joined(max_payload);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ws_frame frame;
    size_t used = 0;
    const ws_decode_status status = ws_decode_frame(rest, masked, max_payload, frame, used);
    if (status != ws_decode_status::frame) return;
    FUZZ_CHECK(used > 0 && used <= rest.size());
    FUZZ_CHECK(frame.payload.size() <= max_payload);
    FUZZ_CHECK(used >= frame.payload.size() + 2);
    if ((static_cast<uint8_t>(frame.opcode) & 0x8) != 0)
      FUZZ_CHECK(frame.fin && frame.payload.size() <= 125);
    // The same frame, encoded again, decodes to the same payload.
    const std::string again = masked
                                  ? ws_encode_masked_frame(frame.opcode, frame.payload, 0xA5A5A5A5u)
                                  : ws_encode_frame(frame.opcode, frame.payload);
    if (frame.fin) {
      ws_frame copy;
      size_t copy_used = 0;
      FUZZ_CHECK(ws_decode_frame(again, masked, max_payload, copy, copy_used) ==
                 ws_decode_status::frame);
      FUZZ_CHECK(copy.payload == frame.payload && copy_used == again.size());
    }
    rest.remove_prefix(used);
    if ((static_cast<uint8_t>(frame.opcode) & 0x8) == 0 &&
        joined.add(frame) == ws_decode_status::frame)
      FUZZ_CHECK(joined.message().size() <= max_payload);
  }
}

void message(const std::string& text) {
  const node_message m = parse_node_message(text);
  FUZZ_CHECK(m.error_text.size() <= node_max_shown_text && printable(m.error_text));
  FUZZ_CHECK(m.parse_error.size() <= node_max_shown_text && printable(m.parse_error));
  FUZZ_CHECK(m.algorithm.size() <= node_max_algorithm_chars && printable(m.algorithm));
  if (m.kind == node_message_kind::block_template) {
    FUZZ_CHECK(node_is_hex(m.template_text) && m.template_text.size() <= node_max_template_chars);
  } else {
    FUZZ_CHECK(m.template_text.empty());
  }
  if (m.difficulty) FUZZ_CHECK(*m.difficulty >= 0 && *m.difficulty == *m.difficulty);
}

void handshake(const std::string& text) {
  const bool ok = ws_check_handshake_response(text, "dGhlIHNhbXBsZSBub25jZQ==");
  if (ok) FUZZ_CHECK(text.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") != std::string::npos);
  const ws_upgrade_request request = ws_parse_upgrade_request(text);
  FUZZ_CHECK(request.key.size() <= 255 && request.path.size() <= 255);
}

void url(const std::string& text) {
  std::optional<std::string> normalised = xelis_ws_normalize_url(text);
  if (!normalised) return;
  FUZZ_CHECK(normalised->size() <= 255);
  std::optional<node_endpoint> e = xelis_ws_endpoint(*normalised);
  if (!e) return;
  FUZZ_CHECK(e->port >= 1 && e->port <= 65535 && !e->host.empty());
  FUZZ_CHECK(printable(e->path) && e->path[0] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t control = in.byte();
  const std::string rest = in.rest();
  switch (control % 5) {
    case 0:
      frames(rest, false);
      break;
    case 1:
      frames(rest, true);
      break;
    case 2:
      message(rest);
      break;
    case 3:
      handshake(rest);
      break;
    default:
      url(rest);
      break;
  }
  return 0;
}
