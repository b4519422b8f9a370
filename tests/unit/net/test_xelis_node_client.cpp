// The node client against a scripted websocket peer on loopback: subscribe, template and work,
// refused input, pings, fragments, oversized frames, close frames and block submission.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime.h"
#include "net/share_result.h"
#include "net/work.h"
#include "net/ws_frame.h"
#include "net/xelis_node.h"
#include "net_test_support.h"

using namespace std::chrono_literals;

namespace {

// The node's end of one websocket at a time.
class ws_peer {
 public:
  int port() const { return listener_.port(); }

  bool accept_upgrade() {
    buffer_.clear();
    if (!listener_.accept_client(5000ms)) return false;
    std::optional<std::string> head = listener_.read_until("\r\n\r\n", 5000ms);
    if (!head) return false;
    const ws_upgrade_request request = ws_parse_upgrade_request(*head);
    path_ = request.path;
    return !request.key.empty() &&
           listener_.send_raw(
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " +
               ws_accept_value(request.key) + "\r\n\r\n");
  }
  const std::string& path() const { return path_; }

  std::optional<ws_frame> next_frame(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      ws_frame frame;
      size_t used = 0;
      const ws_decode_status status = ws_decode_frame(buffer_, true, 1 << 20, frame, used);
      if (status == ws_decode_status::frame) {
        buffer_.erase(0, used);
        return frame;
      }
      if (status != ws_decode_status::need_more) return std::nullopt;  // the client must mask
      buffer_ += listener_.read_available(20ms);
    }
    return std::nullopt;
  }
  // The next text message whose text contains needle (others are skipped).
  std::optional<std::string> next_text(const std::string& needle,
                                       std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<ws_frame> frame =
          next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now()));
      if (!frame) return std::nullopt;
      if (frame->opcode == ws_opcode::text && frame->payload.find(needle) != std::string::npos)
        return frame->payload;
    }
    return std::nullopt;
  }
  bool send_text(const std::string& text) {
    return listener_.send_raw(ws_encode_frame(ws_opcode::text, text));
  }
  bool send_raw(const std::string& bytes) { return listener_.send_raw(bytes); }

 private:
  vek_test::loopback_listener listener_;
  std::string buffer_;
  std::string path_;
};

std::string miner_work_hex(char fill) { return std::string(64, fill) + std::string(160, '0'); }

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class XelisNodeThreaded : public testing::Test {
 protected:
  void SetUp() override {
    xelis_ws_reconnect_delay_s = 0;
    ASSERT_TRUE(xelis_ws_init("ws://127.0.0.1:" + std::to_string(peer.port()) + "/json_rpc",
                              "xel:clienttest"));
    std::future<bool> connected = std::async(std::launch::async, [] { return xelis_ws_connect(); });
    ASSERT_TRUE(peer.accept_upgrade());
    ASSERT_TRUE(connected.get());
    EXPECT_EQ(peer.path(), "/json_rpc");
    ASSERT_TRUE(peer.next_text(
        "\"method\":\"subscribe\",\"id\":100,\"params\":{\"notify\":\"new_block\"}"));
    ASSERT_TRUE(xelis_ws_start_receiver());
  }
  void TearDown() override {
    xelis_ws_close();
    fee_window_active = 0;
    solo_mode_set(solo_side::primary);
    xelis_ws_reconnect_delay_s = 5;
  }
  // Subscribe answer, template and miner work, as a node gives them.
  void deliver_work(char fill) {
    const uint64_t before = node_work_serial.load();
    ASSERT_TRUE(peer.send_text(R"({"id":100,"jsonrpc":"2.0","result":true})"));
    ASSERT_TRUE(
        peer.next_text("\"method\":\"get_block_template\",\"id\":200,\"params\":{\"address\":\"xel:"
                       "clienttest\"}"));
    ASSERT_TRUE(peer.send_text(
        R"({"id":200,"jsonrpc":"2.0","result":{"template":"abcd","difficulty":"15000","height":7,"algorithm":"xel/v2"}})"));
    ASSERT_TRUE(
        peer.next_text("\"method\":\"get_miner_work\",\"id\":201,\"params\":{\"template\":\"abcd\","
                       "\"address\":\"xel:clienttest\"}"));
    ASSERT_TRUE(peer.send_text("{\"id\":201,\"jsonrpc\":\"2.0\",\"result\":{\"miner_work\":\"" +
                               miner_work_hex(fill) + "\"}}"));
    ASSERT_TRUE(wait_for([&] { return node_work_serial.load() != before; }));
  }
  // A ping answered proves the receiver has handled every frame sent before it (it reads in order).
  bool ping_answered() {
    if (!peer.send_raw(ws_encode_frame(ws_opcode::ping, "sync"))) return false;
    for (int i = 0; i < 10; i++) {
      std::optional<ws_frame> frame = peer.next_frame();
      if (!frame) return false;
      if (frame->opcode == ws_opcode::pong) return frame->payload == "sync";
    }
    return false;
  }
  net_test::settings_guard restore;
  ws_peer peer;
};

TEST_F(XelisNodeThreaded, WorkFromTemplateAndRefusedWork) {
  net_test::log_capture log;
  deliver_work('1');
  work w;
  ASSERT_TRUE(xelis_ws_take_work(w));
  EXPECT_EQ(w.xel_buffer[0], 0x11);
  EXPECT_EQ(w.xel_buffer_len, 112u);
  EXPECT_EQ(w.xel_nonce_offset, 40u);
  EXPECT_DOUBLE_EQ(w.targetdiff, 15000);
  EXPECT_EQ(w.height, 7);
  EXPECT_EQ(w.is_devfee, 0);
  {
    mutex_lock guard(current_work_lock);
    EXPECT_EQ(current_work.xel_buffer, w.xel_buffer);
  }
  // 223 digits, and a valid work during a fee window: both leave the work as it was.
  ASSERT_TRUE(peer.send_text("{\"id\":201,\"result\":{\"miner_work\":\"" +
                             miner_work_hex('2').substr(1) + "\"}}"));
  ASSERT_TRUE(peer.send_text(R"({"id":999,"result":null})"));
  ASSERT_TRUE(ping_answered());
  fee_window_active = 1;
  ASSERT_TRUE(
      peer.send_text("{\"id\":201,\"result\":{\"miner_work\":\"" + miner_work_hex('3') + "\"}}"));
  ASSERT_TRUE(ping_answered());
  const std::string text = log.text();
  EXPECT_NE(text.find("XELIS WS: Invalid miner_work size: 111 bytes (expected 112)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("XELIS WS: Received response for unknown id: 999"), std::string::npos)
      << text;
  ASSERT_TRUE(xelis_ws_take_work(w));
  EXPECT_EQ(w.xel_buffer[0], 0x11);
}

TEST_F(XelisNodeThreaded, PingFragmentsAndEventsOnTheSubscriptionId) {
  const std::string payload("ab\0\xff", 4);
  ASSERT_TRUE(peer.send_raw(ws_encode_frame(ws_opcode::ping, payload)));
  std::optional<ws_frame> pong;
  for (int i = 0; i < 5 && (!pong || pong->opcode != ws_opcode::pong); i++)
    pong = peer.next_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, ws_opcode::pong);
  EXPECT_EQ(pong->payload, payload);

  // An event reuses the subscription id and carries an object: a template request follows.
  ASSERT_TRUE(
      peer.send_text(R"({"id":100,"jsonrpc":"2.0","result":{"event":"new_block","height":8}})"));
  ASSERT_TRUE(peer.next_text("get_block_template"));
  // A template split over two frames is joined.
  const std::string text = R"({"id":200,"result":{"template":"beef","difficulty":"2"}})";
  std::string first = ws_encode_frame(ws_opcode::text, text.substr(0, 10));
  first[0] = 0x01;  // FIN clear
  std::string second = ws_encode_frame(ws_opcode::continuation, text.substr(10));
  ASSERT_TRUE(peer.send_raw(first + second));
  EXPECT_TRUE(peer.next_text("\"template\":\"beef\""));
}

TEST_F(XelisNodeThreaded, OversizedFramesAndCloseFramesLeadToAReconnect) {
  net_test::log_capture log;
  // A header that announces a megabyte: refused before any of it is read.
  ASSERT_TRUE(peer.send_raw(std::string("\x81\x7f\x00\x00\x00\x00\x00\x10\x00\x00", 10)));
  ASSERT_TRUE(peer.accept_upgrade());
  ASSERT_TRUE(peer.next_text("\"method\":\"subscribe\""));
  ASSERT_TRUE(wait_for([] { return xelis_ws_connected(); }));
  ASSERT_TRUE(peer.send_raw(ws_encode_frame(ws_opcode::close, std::string("\x03\xe9", 2))));
  std::optional<ws_frame> answer = peer.next_frame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->opcode, ws_opcode::close);
  ASSERT_TRUE(peer.accept_upgrade());
  ASSERT_TRUE(peer.next_text("\"method\":\"subscribe\""));
  const std::string text = log.text();
  EXPECT_NE(text.find("XELIS WS: Receive error: frame too large"), std::string::npos) << text;
  EXPECT_NE(text.find("XELIS WS: Connection closed by server"), std::string::npos) << text;
  EXPECT_NE(text.find("XELIS WS: Reconnected successfully"), std::string::npos) << text;
}

TEST_F(XelisNodeThreaded, SubmissionFollowsTheSoloSide) {
  net_test::log_capture log;
  deliver_work('4');
  work user;
  ASSERT_TRUE(xelis_ws_take_work(user));
  user.data[19] = 0x01020304;  // a miner's nonce spread lands in the work sent back
  const xelis_node_counters before = xelis_ws_counters();
  ASSERT_TRUE(xelis_node_submit(user));
  std::optional<std::string> sent = peer.next_text("submit_block");
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->find("\"id\":202"), std::string::npos);
  EXPECT_NE(sent->find("\"block_template\":\"abcd\""), std::string::npos);
  EXPECT_NE(sent->find("\"miner_work\":\"" + miner_work_hex('4').substr(0, 152) + "04030201"),
            std::string::npos)
      << *sent;
  EXPECT_EQ(xelis_ws_counters().submitted, before.submitted + 1);
  ASSERT_TRUE(
      peer.send_text(R"({"id":202,"jsonrpc":"2.0","error":{"code":-1,"message":"stale"}})"));
  ASSERT_TRUE(wait_for([&] { return xelis_ws_counters().failed == before.failed + 1; }));
  ASSERT_TRUE(peer.send_text(R"({"id":202,"jsonrpc":"2.0","result":true})"));
  ASSERT_TRUE(wait_for([&] { return xelis_ws_counters().accepted == before.accepted + 1; }));

  // A new block brings a newer template; a solution of the older work still goes with the
  // template that work was built on.
  ASSERT_TRUE(peer.send_text(R"({"id":100,"jsonrpc":"2.0","result":{"event":"new_block"}})"));
  ASSERT_TRUE(peer.next_text("\"method\":\"get_block_template\""));
  ASSERT_TRUE(peer.send_text(
      R"({"id":200,"jsonrpc":"2.0","result":{"template":"ef01","difficulty":"15000","height":8,"algorithm":"xel/v2"}})"));
  ASSERT_TRUE(
      peer.next_text("\"method\":\"get_miner_work\",\"id\":201,\"params\":{\"template\":\"ef01\""));
  ASSERT_EQ(xelis_ws_template(), "ef01");
  ASSERT_TRUE(xelis_node_submit(user));
  sent = peer.next_text("submit_block");
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->find("\"block_template\":\"abcd\""), std::string::npos) << *sent;

  // Work of the side that is not mined is dropped (true: nothing to retry) and sends nothing.
  work fee_work = user;
  fee_work.is_devfee = 1;
  EXPECT_TRUE(xelis_node_submit(fee_work));
  solo_mode_set(solo_side::fee);
  EXPECT_TRUE(xelis_node_submit(user));
  solo_mode_set(solo_side::primary);
  EXPECT_FALSE(peer.next_text("submit_block", 300ms));
  EXPECT_EQ(xelis_ws_counters().submitted, before.submitted + 2);
}

}  // namespace
