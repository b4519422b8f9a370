// The XELIS node client: the websocket connection over the stratum transport, requests, the
// receiver thread and reconnects.
#include "net/xelis_node.h"

#include <jansson.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/handles.h"
#include "core/log.h"
#include "core/runtime.h"
#include "net/stratum_ctx.h"
#include "net/transport.h"
#include "net/ws_frame.h"
#include "net/xelis_node_messages.h"
#include "net/xelis_node_state.h"

// solo_mode_set adds to solo_mode_generation while holding this lock and before it writes the new
// side.
annotated_mutex solo_mode_lock;
solo_side solo_mode GUARDED_BY(solo_mode_lock) = solo_side::primary;
std::atomic<uint64_t> solo_mode_generation{0};
std::atomic<uint64_t> node_work_serial{0};
// Read again at the start of each wait in reconnect_after_loss, so a change takes effect from the
// next wait.
std::atomic<int> xelis_ws_reconnect_delay_s{5};
node_client xelis_client;

// Takes ownership of value, so the jansson object is released on return. A null value, such as a
// failed json_pack, gives an empty string, and xelis_ws_call then sends the request with no
// params.
std::string xelis_json_text(json_t* value) {
  json_ref owned(value);
  char* text = owned ? json_dumps(owned.get(), JSON_COMPACT) : nullptr;
  std::string out = text ? text : "";
  free(text);
  return out;
}

namespace {

// One received websocket message (or frame) is bounded: a node never needs more for a template.
constexpr size_t max_node_message = 65535;
// The upgrade answer's head, and how long the node may take to give it.
constexpr size_t max_handshake_head = 8192;
constexpr int handshake_timeout_ms = 10000;
// xelis_ws_call's buffer is this plus one byte for the terminator. A request of exactly 4095
// characters fits; 4096 or more is refused.
constexpr size_t max_request_chars = 4095;

using clock_type = std::chrono::steady_clock;

// The transport: the stratum connection code carries the websocket's bytes (same TCP and TLS
// rules).
stratum_ctx node_link{"Node"};
// Bytes read but not yet framed, and the message being joined; touched only by the reading thread
// (start-up before the receiver starts, then the receiver).
std::string inbox;
// The whole joined message has the same bound as one frame in drain_frames.
ws_message_assembler assembler(max_node_message);
std::atomic<bool> running{false};
// A receiver still running when the process ends (an exit without xelis_ws_close) is let go.
struct receiver_holder {
  std::thread thread;
  // A std::thread destroyed while still joinable calls std::terminate, so it is detached instead
  // during static destruction.
  ~receiver_holder() {
    if (thread.joinable()) thread.detach();
  }
};
receiver_holder receiver;

// Sleeps in 50 ms steps, so a cleared running or keep_running is noticed within about 50 ms. It
// returns false as soon as either is cleared and true only after the full wait; a 5 s delay is
// about 100 checks.
bool sleep_while_running(int ms) {
  const auto end = clock_type::now() + std::chrono::milliseconds(ms);
  while (clock_type::now() < end) {
    if (!keep_running.load(std::memory_order_relaxed) || !running.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Only the two flags change; work_available and node_work are kept.
void mark_disconnected() {
  mutex_lock guard(xelis_client.lock);
  xelis_client.connected = false;
  xelis_client.subscribed = false;
}

// Frames from a client must be masked. Each frame gets a fresh key from nonce_rng_next, truncated
// to 32 bits.
bool send_frame(ws_opcode opcode, std::string_view payload) {
  const uint32_t mask = static_cast<uint32_t>(nonce_rng_next());
  return stratum_send_bytes(&node_link, ws_encode_masked_frame(opcode, payload, mask));
}

// The upgrade exchange on a fresh connection; bytes after the answer's head stay in inbox.
bool websocket_handshake() {
  const std::string key = ws_random_key();
  if (!stratum_send_bytes(&node_link, ws_client_handshake_request(xelis_client.endpoint.host,
                                                                  xelis_client.endpoint.port,
                                                                  xelis_client.endpoint.path, key)))
    return false;
  std::string head;
  const auto deadline = clock_type::now() + std::chrono::milliseconds(handshake_timeout_ms);
  size_t end;
  // The size and deadline are checked before each read, so the head may grow past 8192 bytes by
  // one read before it is refused. A receive error ends the handshake at once.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > max_handshake_head || clock_type::now() >= deadline) return false;
    if (stratum_recv_bytes(&node_link, head, 100) < 0) return false;
  }
  // The server may send its first frames in the same read as the head. They go to inbox, and head
  // is cut to end exactly at the blank line for the check.
  inbox = head.substr(end + 4);
  head.resize(end + 4);
  return ws_check_handshake_response(head, key);
}

enum class frames_result { more, lost, closed };

// Handles every whole frame in inbox.
frames_result drain_frames(std::string& reason) {
  while (true) {
    ws_frame frame;
    size_t used = 0;
    // Server frames must be unmasked; a masked one is bad_frame. On need_more, inbox is left as it
    // is, so the receiver reads more and decodes again from the start.
    const ws_decode_status status = ws_decode_frame(inbox, false, max_node_message, frame, used);
    if (status == ws_decode_status::need_more) return frames_result::more;
    if (status != ws_decode_status::frame) {
      reason = status == ws_decode_status::too_large ? "frame too large" : "malformed frame";
      return frames_result::lost;
    }
    // The frame is removed before it is handled, so inbox no longer holds it even on the closed
    // return.
    inbox.erase(0, used);
    switch (frame.opcode) {
      // Control frames never reach the assembler, so they may arrive between the fragments of a
      // message. A ping is echoed with its own payload. On close, receiver_loop sends the reply.
      case ws_opcode::close:
        return frames_result::closed;
      case ws_opcode::ping:
        send_frame(ws_opcode::pong, frame.payload);
        continue;
      case ws_opcode::pong:
        continue;
      default:
        break;
    }
    // Text, binary and continuation frames are joined here. Only finished text messages reach the
    // handler; binary messages are dropped.
    const ws_decode_status joined = assembler.add(frame);
    if (joined == ws_decode_status::need_more) continue;
    if (joined != ws_decode_status::frame) {
      reason = joined == ws_decode_status::too_large ? "message too large" : "malformed fragments";
      return frames_result::lost;
    }
    if (assembler.message_opcode() == ws_opcode::text)
      xelis_handle_node_message(assembler.message());
  }
}

// After the connection went away: wait, then try again until it is back or the run ends.
void reconnect_after_loss() {
  // The transport and flags are dropped first, so xelis_ws_connected() is false during the waits.
  // Each attempt, the first one included, comes after a full delay. The loop ends on success or
  // when running or keep_running is cleared.
  stratum_disconnect(&node_link);
  mark_disconnected();
  while (running.load() && keep_running.load(std::memory_order_relaxed)) {
    if (!sleep_while_running(xelis_ws_reconnect_delay_s.load() * 1000) || !running.load()) return;
    if (xelis_ws_connect()) {
      log_printf(LOG_INFO, "XELIS WS: Reconnected successfully");
      return;
    }
  }
}

void receiver_loop() {
  log_printf(LOG_INFO, "XELIS WS: Receiver thread started");
  while (running.load() && keep_running.load(std::memory_order_relaxed)) {
    // After reconnect_after_loss returns, the client is either connected again or stopping;
    // continue checks the loop condition again.
    if (!xelis_ws_connected()) {
      reconnect_after_loss();
      continue;
    }
    std::string reason;
    frames_result result = drain_frames(reason);
    if (result == frames_result::more) {
      // inbox stays bounded: a frame header announcing too much is refused before its payload.
      const int got = stratum_recv_bytes(&node_link, inbox, 200);
      if (got >= 0) continue;
      reason = "connection lost";
      result = frames_result::lost;
    }
    // Both endings lead to a reconnect; only a close from the server is answered with an empty
    // close frame.
    if (result == frames_result::closed) {
      log_printf(LOG_WARNING, "XELIS WS: Connection closed by server");
      send_frame(ws_opcode::close, "");
    } else {
      log_printf(LOG_ERR, "XELIS WS: Receive error: %s", reason.c_str());
    }
    reconnect_after_loss();
  }
  log_printf(LOG_INFO, "XELIS WS: Receiver thread stopped");
}

}  // namespace

solo_side solo_mode_get() {
  mutex_lock guard(solo_mode_lock);
  return solo_mode;
}

// The generation is bumped before the side is written, both under the lock.
void solo_mode_set(solo_side side) {
  mutex_lock guard(solo_mode_lock);
  solo_mode_generation.fetch_add(1);
  solo_mode = side;
}

// If normalising or splitting the URL fails, the call logs and returns with the client untouched.
// Url, endpoint and address are written outside the lock, so this must run before connect and
// before the receiver starts. The address is cut to 127 characters.
bool xelis_ws_init(const std::string& url, const std::string& address) {
  std::optional<std::string> normalised = xelis_ws_normalize_url(url);
  std::optional<node_endpoint> endpoint;
  if (normalised) endpoint = xelis_ws_endpoint(*normalised);
  if (!endpoint) {
    log_printf(LOG_ERR, "XELIS WS: Failed to normalize URL: %s", node_printable(url).c_str());
    return false;
  }
  {
    mutex_lock guard(xelis_client.lock);
    xelis_client.connected = xelis_client.subscribed = xelis_client.work_available = false;
    xelis_client.node_work = work{};
    xelis_client.template_text.clear();
    xelis_client.algorithm.clear();
    xelis_client.difficulty = 0;
    xelis_client.height = xelis_client.topoheight = 0;
    xelis_client.counters = {};
  }
  xelis_client.url = *normalised;
  xelis_client.endpoint = *endpoint;
  xelis_client.address = address.substr(0, 127);
  log_printf(LOG_INFO, "XELIS WS: Normalized URL: %s", xelis_client.url.c_str());
  return true;
}

// Every attempt starts clean: old transport, flags, inbox and assembler are reset. It runs at
// start-up before the receiver and later on the receiver thread, which matches inbox's
// single-reader rule.
bool xelis_ws_connect() {
  stratum_disconnect(&node_link);
  mark_disconnected();
  inbox.clear();
  assembler.reset();
  // The stratum schemes make the stratum connection code handle TCP and TLS. The endpoint path is
  // used only in the handshake request.
  const std::string transport_url =
      std::string(xelis_client.endpoint.tls ? "stratum+tcps://" : "stratum+tcp://") +
      xelis_client.endpoint.host + ":" + std::to_string(xelis_client.endpoint.port);
  if (!stratum_connect(&node_link, transport_url) || !websocket_handshake()) {
    log_printf(LOG_ERR, "XELIS WS: Connection failed: %s",
               node_link.curl_err_str[0] ? node_link.curl_err_str : "websocket handshake refused");
    stratum_disconnect(&node_link);
    return false;
  }
  {
    mutex_lock guard(xelis_client.lock);
    xelis_client.connected = true;
    xelis_client.subscribed = false;
  }
  log_printf(LOG_INFO, "XELIS WS: Connected to %s", xelis_client.url.c_str());
  // subscribed stays false until the node's answer is handled. A failed send tears the connection
  // down again.
  if (xelis_ws_call("subscribe", "{\"notify\":\"new_block\"}", node_id_subscribe)) {
    log_printf(LOG_INFO, "XELIS WS: Sent subscribe request for new_block events");
    return true;
  }
  log_printf(LOG_ERR, "XELIS WS: Failed to subscribe to new_block events");
  stratum_disconnect(&node_link);
  mark_disconnected();
  return false;
}

bool xelis_ws_start_receiver() {
  // exchange makes a second call do nothing. running is true before the thread starts, so
  // receiver_loop does not exit at once.
  if (running.exchange(true)) return true;
  receiver.thread = std::thread(receiver_loop);
  return true;
}

void xelis_ws_close() {
  // Cleared first, so the receiver's loops and sleeps end and join returns. The close frame is
  // sent only after that, while no other thread reads the link.
  running = false;
  if (receiver.thread.joinable()) receiver.thread.join();
  if (xelis_ws_connected()) send_frame(ws_opcode::close, "");
  stratum_disconnect(&node_link);
  {
    mutex_lock guard(xelis_client.lock);
    xelis_client.connected = xelis_client.subscribed = false;
    xelis_client.node_work.job_id.clear();
  }
  log_printf(LOG_INFO, "XELIS WS: Disconnected");
}

// method and params are put into the text as they are, so params must already be JSON text.
// snprintf returns the full length it needed: a 4100-character request gives n = 4100, which is at
// least 4096, so it is refused.
bool xelis_ws_call(const char* method, const std::string& params, int id) {
  if (!method || !*method || !xelis_ws_connected()) return false;
  char text[max_request_chars + 1];
  const int n = params.empty()
                    ? snprintf(text, sizeof text,
                               "{\"jsonrpc\":\"2.0\",\"method\":\"%s\",\"id\":%d}", method, id)
                    : snprintf(text, sizeof text,
                               "{\"jsonrpc\":\"2.0\",\"method\":\"%s\",\"id\":%d,\"params\":%s}",
                               method, id, params.c_str());
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
    log_printf(LOG_ERR, "XELIS WS: JSON-RPC request too large");
    return false;
  }
  if (send_frame(ws_opcode::text, std::string_view(text, static_cast<size_t>(n)))) return true;
  log_printf(LOG_ERR, "XELIS WS: Failed to send JSON-RPC request: %s", "send failed");
  return false;
}

bool xelis_ws_request_template() {
  // json_pack escapes the address inside the JSON string.
  const std::string params =
      xelis_json_text(json_pack("{s:s}", "address", xelis_client.address.c_str()));
  return xelis_ws_call("get_block_template", params, node_id_template);
}

// Copies without clearing work_available, so the same work can be taken again until new work
// replaces it.
bool xelis_ws_take_work(work& w) {
  mutex_lock guard(xelis_client.lock);
  if (xelis_client.work_available) w = xelis_client.node_work;
  return xelis_client.work_available;
}

bool xelis_ws_has_work() {
  mutex_lock guard(xelis_client.lock);
  return xelis_client.work_available;
}

bool xelis_ws_connected() {
  mutex_lock guard(xelis_client.lock);
  return xelis_client.connected;
}

std::string xelis_ws_template() {
  mutex_lock guard(xelis_client.lock);
  return xelis_client.template_text;
}

xelis_node_counters xelis_ws_counters() {
  mutex_lock guard(xelis_client.lock);
  return xelis_client.counters;
}

void xelis_ws_count_submitted() {
  mutex_lock guard(xelis_client.lock);
  xelis_client.counters.submitted++;
}
