// The test node's side of one websocket connection.
#include "node_session.h"

#include <jansson.h>

#include <chrono>
#include <string>

#include "net/ws_frame.h"
#include "pool_stream.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr size_t max_head = 8192;
constexpr size_t max_message = 65535;
constexpr int handshake_ms = 5000;

class node_session {
 public:
  node_session(int fd, SSL_CTX* tls, int conn, node_shared& shared)
      : stream_(fd, tls), conn_(conn), shared_(shared) {}

  void run() {
    std::string error;
    if (!stream_.handshake(handshake_ms, error)) {
      shared_.record.event(conn_, "tls_failed");
      return;
    }
    if (!upgrade()) return;
    serve();
  }

 private:
  bool send_text(const std::string& text) {
    shared_.record.line(conn_, "out", text);
    return stream_.write_all(ws_encode_frame(ws_opcode::text, text));
  }

  bool upgrade() {
    std::string head;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(handshake_ms);
    size_t end;
    char buffer[2048];
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      if (head.size() > max_head || clock_type::now() >= deadline) return false;
      const int n = stream_.read_some(buffer, sizeof buffer, 100);
      if (n < 0) return false;
      head.append(buffer, static_cast<size_t>(n));
    }
    inbox_ = head.substr(end + 4);
    head.resize(end + 4);
    const ws_upgrade_request request = ws_parse_upgrade_request(head);
    if (request.key.empty() || request.path != "/json_rpc") {
      shared_.record.event(conn_, "upgrade_refused");
      stream_.write_all("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    shared_.record.event(conn_, "connect", stream_.is_tls() ? ",\"tls\":true" : ",\"tls\":false");
    return stream_.write_all(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ws_accept_value(request.key) + "\r\n\r\n");
  }

  void handle_text(const std::string& text) {
    shared_.record.line(conn_, "in", text);
    json_error_t error;
    json_ref request(json_loads(text.c_str(), 0, &error));
    json_t* id = json_object_get(request.get(), "id");
    const char* method = json_string_value(json_object_get(request.get(), "method"));
    if (!request || !json_is_integer(id) || !method) {
      send_text(
          "{\"id\":null,\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse "
          "error\"}}");
      return;
    }
    const json_int_t number = json_integer_value(id);
    json_t* params = json_object_get(request.get(), "params");
    if (std::string(method) == "subscribe") {
      subscription_ = number;
      last_height_ = shared_.chain.height();
      send_text("{\"id\":" + std::to_string(number) + ",\"jsonrpc\":\"2.0\",\"result\":true}");
      return;
    }
    json_ref answer = shared_.chain.answer(method, params, number);
    char* out = json_dumps(answer.get(), JSON_COMPACT);
    if (out) send_text(out);
    free(out);
    if (std::string(method) == "submit_block")
      shared_.record.event(conn_, "submit_block",
                           json_object_get(answer.get(), "error") ? ",\"verdict\":\"rejected\""
                                                                  : ",\"verdict\":\"accepted\"");
  }

  // Handles every whole frame in inbox_; false when the connection is over.
  bool drain() {
    while (true) {
      ws_frame frame;
      size_t used = 0;
      const ws_decode_status status = ws_decode_frame(inbox_, true, max_message, frame, used);
      if (status == ws_decode_status::need_more) return true;
      if (status != ws_decode_status::frame) {
        shared_.record.event(conn_, "bad_frame");
        return false;
      }
      inbox_.erase(0, used);
      if (frame.opcode == ws_opcode::close) {
        shared_.record.event(conn_, "close_received");
        stream_.write_all(ws_encode_frame(ws_opcode::close, frame.payload.substr(0, 2)));
        return false;
      }
      if (frame.opcode == ws_opcode::ping) {
        stream_.write_all(ws_encode_frame(ws_opcode::pong, frame.payload));
        continue;
      }
      if (frame.opcode == ws_opcode::pong) {
        const bool same = frame.payload == last_ping_;
        shared_.record.event(conn_, "pong", same ? ",\"matches\":true" : ",\"matches\":false");
        continue;
      }
      if (frame.opcode == ws_opcode::text) handle_text(frame.payload);
    }
  }

  void tick() {
    const uint64_t height = shared_.chain.height();
    if (subscription_ >= 0 && height != last_height_) {
      last_height_ = height;
      // Events answer the subscription: they reuse its id and carry the event in "result".
      send_text("{\"id\":" + std::to_string(subscription_) +
                ",\"jsonrpc\":\"2.0\",\"result\":{\"event\":\"new_block\",\"height\":" +
                std::to_string(height) + ",\"topoheight\":" + std::to_string(height - 1) + "}}");
    }
    if (shared_.ping_interval_ms > 0 && clock_type::now() >= next_ping_) {
      next_ping_ = clock_type::now() + std::chrono::milliseconds(shared_.ping_interval_ms);
      last_ping_ = "node-ping-" + std::to_string(++pings_);
      stream_.write_all(ws_encode_frame(ws_opcode::ping, last_ping_));
    }
  }

  void serve() {
    next_ping_ = clock_type::now() + std::chrono::milliseconds(shared_.ping_interval_ms);
    char buffer[4096];
    while (!shared_.stop.load()) {
      if (!drain()) return;
      tick();
      const int n = stream_.read_some(buffer, sizeof buffer, 50);
      if (n < 0) {
        shared_.record.event(conn_, "disconnect");
        return;
      }
      inbox_.append(buffer, static_cast<size_t>(n));
    }
    // Going away: the closing handshake with status 1001.
    stream_.write_all(ws_encode_frame(ws_opcode::close, std::string("\x03\xe9", 2)));
  }

  pool_stream stream_;
  int conn_;
  node_shared& shared_;
  std::string inbox_;
  json_int_t subscription_ = -1;
  uint64_t last_height_ = 0;
  std::string last_ping_;
  int pings_ = 0;
  clock_type::time_point next_ping_;
};

}  // namespace

void run_node_session(int fd, SSL_CTX* tls, int conn, node_shared& shared) {
  node_session session(fd, tls, conn, shared);
  session.run();
}
