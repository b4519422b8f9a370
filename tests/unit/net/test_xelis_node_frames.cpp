// WebSocket framing and the opening handshake used by the node client, the API and the test node.
#include <gtest/gtest.h>

#include <string>

#include "net/ws_frame.h"

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(WsFrame, RoundTripsEveryLengthFormMaskedAndNot) {
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    const std::string payload(size, 'x');
    for (bool masked : {false, true}) {
      const std::string encoded =
          masked ? ws_encode_masked_frame(ws_opcode::text, payload, 0x01020304u)
                 : ws_encode_frame(ws_opcode::text, payload);
      ws_frame frame;
      size_t used = 0;
      ASSERT_EQ(ws_decode_frame(encoded, masked, 1 << 20, frame, used), ws_decode_status::frame)
          << size;
      EXPECT_EQ(used, encoded.size());
      EXPECT_TRUE(frame.fin);
      EXPECT_EQ(frame.opcode, ws_opcode::text);
      EXPECT_EQ(frame.payload, payload);
      // Every proper prefix asks for more bytes, never yields a frame.
      for (size_t cut : {size_t{0}, size_t{1}, encoded.size() / 2, encoded.size() - 1}) {
        if (cut >= encoded.size()) continue;
        EXPECT_EQ(ws_decode_frame(encoded.substr(0, cut), masked, 1 << 20, frame, used),
                  ws_decode_status::need_more);
      }
    }
  }
}

TEST(WsFrame, MaskingChangesTheWireBytes) {
  const std::string plain = ws_encode_frame(ws_opcode::text, "abcd");
  const std::string masked = ws_encode_masked_frame(ws_opcode::text, "abcd", 0x11223344u);
  EXPECT_EQ(plain, bytes({0x81, 4, 'a', 'b', 'c', 'd'}));
  EXPECT_EQ(masked, bytes({0x81, 0x84, 0x11, 0x22, 0x33, 0x44, 'a' ^ 0x11, 'b' ^ 0x22, 'c' ^ 0x33,
                           'd' ^ 0x44}));
}

TEST(WsFrame, RefusesMalformedFrames) {
  struct row {
    const char* what;
    std::string wire;
    bool expect_masked;
    size_t max;
    ws_decode_status status;
  };
  const std::vector<row> table = {
      {"reserved bit", bytes({0xC1, 0}), false, 100, ws_decode_status::bad_frame},
      {"unknown opcode", bytes({0x83, 0}), false, 100, ws_decode_status::bad_frame},
      {"fragmented ping", bytes({0x09, 0}), false, 100, ws_decode_status::bad_frame},
      {"ping over 125 bytes", bytes({0x89, 126, 0, 126}) + std::string(126, 'p'), false, 1000,
       ws_decode_status::bad_frame},
      {"masked frame from a server", bytes({0x81, 0x80, 1, 2, 3, 4}), false, 100,
       ws_decode_status::bad_frame},
      {"unmasked frame from a client", bytes({0x81, 0}), true, 100, ws_decode_status::bad_frame},
      {"16-bit length below 126", bytes({0x81, 126, 0, 5}) + "hello", false, 100,
       ws_decode_status::bad_frame},
      {"64-bit length below 65536", bytes({0x81, 127, 0, 0, 0, 0, 0, 0, 0, 200}), false, 1000,
       ws_decode_status::bad_frame},
      {"64-bit length with the top bit", bytes({0x81, 127, 0x80, 0, 0, 0, 0, 1, 0, 0}), false, 1000,
       ws_decode_status::bad_frame},
      {"announced payload over the bound", bytes({0x81, 127, 0, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff}),
       false, 65535, ws_decode_status::too_large},
      {"126 bytes over a bound of 125", bytes({0x81, 126, 0, 126}), false, 125,
       ws_decode_status::too_large},
  };
  for (const row& r : table) {
    ws_frame frame;
    size_t used = 0;
    EXPECT_EQ(ws_decode_frame(r.wire, r.expect_masked, r.max, frame, used), r.status) << r.what;
  }
}

TEST(WsMessageAssembler, JoinsFragmentsAndRefusesBadSequences) {
  ws_message_assembler joined(10);
  ws_frame first{false, ws_opcode::text, "abc"}, middle{false, ws_opcode::continuation, "def"},
      last{true, ws_opcode::continuation, "g"};
  EXPECT_EQ(joined.add(first), ws_decode_status::need_more);
  EXPECT_EQ(joined.add(middle), ws_decode_status::need_more);
  ASSERT_EQ(joined.add(last), ws_decode_status::frame);
  EXPECT_EQ(joined.message(), "abcdefg");
  EXPECT_EQ(joined.message_opcode(), ws_opcode::text);

  ws_frame orphan{true, ws_opcode::continuation, "x"};
  EXPECT_EQ(joined.add(orphan), ws_decode_status::bad_frame);

  ws_message_assembler interleaved(10);
  ws_frame start{false, ws_opcode::text, "a"}, restart{true, ws_opcode::text, "b"};
  EXPECT_EQ(interleaved.add(start), ws_decode_status::need_more);
  EXPECT_EQ(interleaved.add(restart), ws_decode_status::bad_frame);

  ws_message_assembler small(4);
  ws_frame part{false, ws_opcode::text, "abc"}, rest{true, ws_opcode::continuation, "de"};
  EXPECT_EQ(small.add(part), ws_decode_status::need_more);
  EXPECT_EQ(small.add(rest), ws_decode_status::too_large);
}

TEST(WsHandshake, AcceptValueOfTheStandardExample) {
  EXPECT_EQ(ws_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsHandshake, ChecksTheServerAnswer) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept:   s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  EXPECT_TRUE(ws_check_handshake_response(good, key));
  struct row {
    const char* what;
    std::string head;
  };
  const std::vector<row> refused = {
      {"not 101",
       "HTTP/1.1 404 Not Found\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"},
      {"wrong accept",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: AAAA\r\n\r\n"},
      {"no upgrade header",
       "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"},
      {"no accept", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n"},
      {"empty", ""},
  };
  for (const row& r : refused) EXPECT_FALSE(ws_check_handshake_response(r.head, key)) << r.what;
}

TEST(WsHandshake, ClientRequestParsesOnTheServerSide) {
  const std::string request =
      ws_client_handshake_request("127.0.0.1", 8080, "/json_rpc", "a2V5a2V5a2V5a2V5a2V5aw==");
  const ws_upgrade_request parsed = ws_parse_upgrade_request(request);
  EXPECT_EQ(parsed.path, "/json_rpc");
  EXPECT_EQ(parsed.key, "a2V5a2V5a2V5a2V5a2V5aw==");
  EXPECT_NE(request.find("Host: 127.0.0.1:8080\r\n"), std::string::npos);
  EXPECT_NE(request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_TRUE(ws_parse_upgrade_request("GET /json_rpc HTTP/1.1\r\nHost: x\r\n\r\n").key.empty());
  EXPECT_NE(ws_random_key(), ws_random_key());
  EXPECT_EQ(ws_random_key().size(), 24u);
}

}  // namespace
