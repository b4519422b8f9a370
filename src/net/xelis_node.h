// XELIS solo mining: the node's websocket JSON-RPC client (subscribe, templates, miner work,
// block submission, reconnects) and the solo mode selector that the fee scheduler switches.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/thread_annotations.h"
#include "net/work.h"

// Who the solo miners work for: the user's node or the developer fee's pool connection. The fee
// scheduler sets it; the submission path reads it. Each change adds one to the generation.
enum class solo_side : uint8_t { primary = 0, fee = 1 };
extern annotated_mutex solo_mode_lock;
extern solo_side solo_mode GUARDED_BY(solo_mode_lock);
extern std::atomic<uint64_t> solo_mode_generation;
solo_side solo_mode_get();
void solo_mode_set(solo_side side);

// Adds one every time new node work reaches current_work; a miner that saw another value takes
// current_work again.
extern std::atomic<uint64_t> node_work_serial;

// The websocket address of a node URL: ws:// and wss:// as given; http:// becomes ws://, https://
// becomes wss://, no scheme gets ws://, and those three get "/json_rpc" unless it is there.
// Nothing for an empty URL or one longer than 255 characters.
std::optional<std::string> xelis_ws_normalize_url(const std::string& url);

// Host, port (80 or 443 when not given), path ("/json_rpc" when not given) and TLS of a normalised
// URL; nothing when malformed.
struct node_endpoint {
  std::string host;
  int port = 0;
  std::string path;
  bool tls = false;
};
std::optional<node_endpoint> xelis_ws_endpoint(const std::string& ws_url);

// The start-up step of solo mining: init with the primary URL and the user name, connect, start
// the receiver, and close the client on the exit path. False (after the log line) on failure.
bool xelis_ws_start_step();

// Start-up order: init, connect, start_receiver; close at shutdown.
bool xelis_ws_init(const std::string& url, const std::string& address);
bool xelis_ws_connect();
bool xelis_ws_start_receiver();
void xelis_ws_close();

// Sends one JSON-RPC request; params is a JSON text or empty. False (silently) when disconnected.
bool xelis_ws_call(const char* method, const std::string& params, int id);
// "get_block_template" for the user's address.
bool xelis_ws_request_template();
// Copies the latest node work into w when there is one.
bool xelis_ws_take_work(work& w);
bool xelis_ws_has_work();
bool xelis_ws_connected();
// The latest block template text (hex), empty before the first one.
std::string xelis_ws_template();

struct xelis_node_counters {
  uint64_t submitted = 0;  // blocks sent to the node
  uint64_t accepted = 0;   // answers to submit_block: accepted
  uint64_t failed = 0;     // and refused
};
xelis_node_counters xelis_ws_counters();
void xelis_ws_count_submitted();

// The node side of submit_upstream_work in solo mode: the block goes to the node as
// "submit_block", fee work to the fee connection; work of the other side is dropped.
bool xelis_node_submit(work& w);

// Seconds the receiver waits after a receive error before it reconnects (5; tests shorten it).
extern std::atomic<int> xelis_ws_reconnect_delay_s;
