// What a XELIS node says over its websocket, parsed and checked: the client acts on these values
// only, never on the node's raw text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// JSON-RPC request ids of the node client.
constexpr int node_id_subscribe = 100;
constexpr int node_id_template = 200;
constexpr int node_id_miner_work = 201;
constexpr int node_id_submit = 202;

// Bounds on what the node may hand us.
constexpr size_t node_max_template_chars = 4095;
constexpr size_t node_max_algorithm_chars = 31;
constexpr size_t node_max_shown_text = 200;
constexpr size_t node_miner_work_bytes = 112;

enum class node_message_kind {
  unparsable,          // not JSON (parse_error holds the parser's text)
  subscribe_event,     // not JSON, but the node's new_block event for our subscription
  rpc_error,           // a reply with an "error" member
  subscribe_answer,    // id 100 with true or false (subscribed holds which)
  subscription_event,  // id 100 with an object: an event on our subscription
  block_template,      // id 200 with a usable template
  bad_template,        // id 200 whose template is missing, too long or not hex
  miner_work,          // id 201 with a 112-byte miner work
  bad_miner_work,      // id 201: miner_work missing, of the wrong size or not hex
  submit_answer,       // id 202 (submit_accepted holds the verdict)
  unknown_id,          // an integer id we never sent
  new_block_method,    // {"method":"new_block"} without an integer id
  ignored,             // anything else (a reply to 100/201 without an object result, ...)
};

struct node_message {
  node_message_kind kind = node_message_kind::ignored;
  long long id = 0;
  std::string parse_error;  // unparsable: the parser's message (printable, bounded)
  std::string error_text;   // rpc_error: the error's message, printable and bounded; empty: none
  bool subscribed = false;
  bool result_is_object = false;
  // Template and miner work fields (present only when the node sent them in a usable form).
  std::string template_text;  // lower- or upper-case hex, at most node_max_template_chars
  std::optional<double> difficulty;
  std::optional<uint64_t> height;
  std::optional<uint64_t> topoheight;
  std::string algorithm;  // printable, at most node_max_algorithm_chars
  bool miner_work_missing = false;
  size_t miner_work_decoded = 0;  // the decoded length of a miner_work of the wrong size
  std::array<uint8_t, node_miner_work_bytes> miner_work{};
  bool submit_accepted = false;
};

node_message parse_node_message(std::string_view text);

// A difficulty as nodes send it: a decimal string, an integer or a real; nothing for anything
// else, a negative value or one that is not finite.
std::optional<double> node_difficulty_value(std::string_view decimal_text);

// text with every byte outside printable ASCII replaced by '?', cut to max characters.
std::string node_printable(std::string_view text, size_t max = node_max_shown_text);

// True for a non-empty text of an even number of hex digits.
bool node_is_hex(std::string_view text);
