// Parsing of the XELIS node's JSON-RPC messages into checked values.
#include "net/xelis_node_messages.h"

#include <jansson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/handles.h"
#include "core/hex.h"

namespace {

// Accepts a JSON number or a decimal string. A negative or non-finite value gives nullopt, the
// same as an absent field.
std::optional<double> difficulty_of(json_t* value) {
  if (json_is_string(value))
    return node_difficulty_value(
        std::string_view(json_string_value(value), json_string_length(value)));
  if (!json_is_number(value)) return std::nullopt;
  const double d = json_number_value(value);
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

std::optional<uint64_t> height_of(json_t* value) {
  // Only non-negative JSON integers pass; a real such as 5.0 is refused.
  if (!json_is_integer(value) || json_integer_value(value) < 0) return std::nullopt;
  return static_cast<uint64_t>(json_integer_value(value));
}

// The template fields shared by the template and miner-work replies.
void read_common(json_t* result, node_message& m) {
  m.difficulty = difficulty_of(json_object_get(result, "difficulty"));
  m.height = height_of(json_object_get(result, "height"));
  m.topoheight = height_of(json_object_get(result, "topoheight"));
  if (const char* algo = json_string_value(json_object_get(result, "algorithm")))
    m.algorithm = node_printable(algo, node_max_algorithm_chars);
}

void read_template(json_t* result, node_message& m) {
  // The kind is set to bad_template first, so every early return reports it. The common fields are
  // read only once the template passes.
  m.kind = node_message_kind::bad_template;
  json_t* text = json_object_get(result, "template");
  if (!json_is_string(text)) return;
  std::string_view value(json_string_value(text), json_string_length(text));
  // The text goes back to the node inside our requests: only hex may pass.
  if (value.size() > node_max_template_chars || !node_is_hex(value)) return;
  m.template_text.assign(value);
  read_common(result, m);
  m.kind = node_message_kind::block_template;
}

void read_miner_work(json_t* result, node_message& m) {
  m.kind = node_message_kind::bad_miner_work;
  // The common fields are read even when miner_work turns out to be bad.
  read_common(result, m);
  json_t* work = json_object_get(result, "miner_work");
  if (!json_is_string(work)) {
    m.miner_work_missing = true;
    return;
  }
  const size_t chars = json_string_length(work);
  m.miner_work_decoded = chars / 2;
  // The string must hold exactly two hex digits per byte, and each character is checked before
  // hex2bin runs.
  if (chars != 2 * node_miner_work_bytes) return;
  const char* hex = json_string_value(work);
  for (size_t i = 0; i < chars; i++)
    if (!isxdigit(static_cast<unsigned char>(hex[i]))) return;
  if (!hex2bin(m.miner_work.data(), hex, node_miner_work_bytes)) return;
  m.kind = node_message_kind::miner_work;
}

std::string error_message(json_t* error) {
  const char* text = json_string_value(json_object_get(error, "message"));
  return text ? node_printable(text) : std::string();
}

void read_reply(json_t* root, long long id, node_message& m) {
  m.id = id;
  json_t* error = json_object_get(root, "error");
  json_t* result = json_object_get(root, "result");
  m.result_is_object = json_is_object(result);
  // A non-null error takes priority over result. For the submit id it still becomes a
  // submit_answer, so handle_submit_answer counts it as a failure.
  if (error && !json_is_null(error)) {
    m.error_text = error_message(error);
    m.kind = id == node_id_submit ? node_message_kind::submit_answer : node_message_kind::rpc_error;
    return;
  }
  switch (id) {
    case node_id_subscribe:
      if (json_is_boolean(result)) {
        m.kind = node_message_kind::subscribe_answer;
        m.subscribed = json_is_true(result);
      } else if (m.result_is_object) {
        m.kind = node_message_kind::subscription_event;
      }
      return;
    case node_id_template:
      if (m.result_is_object) read_template(result, m);
      return;
    case node_id_miner_work:
      if (m.result_is_object) read_miner_work(result, m);
      return;
    case node_id_submit:
      m.kind = node_message_kind::submit_answer;
      // Any result that is present, not null and not the boolean false counts as accepted. For
      // example, true, a string, an object or the number 0 all count.
      m.submit_accepted = result && !json_is_null(result) && !json_is_false(result);
      return;
    default:
      m.kind = node_message_kind::unknown_id;
  }
}

}  // namespace

std::optional<double> node_difficulty_value(std::string_view decimal_text) {
  // Only digits, '.', 'e', 'E', '+' and '-' may appear, and strtod must use the whole text. "1e3"
  // gives 1000; "inf" fails the character filter; "-1" passes the filter but is refused as
  // negative.
  if (decimal_text.empty() || decimal_text.size() > 64) return std::nullopt;
  std::string text(decimal_text);
  for (char c : text)
    if (!isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' && c != '+' &&
        c != '-')
      return std::nullopt;
  char* end = nullptr;
  const double d = strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

std::string node_printable(std::string_view text, size_t max) {
  // The text is cut to max first. Control bytes and bytes from 0x7f up then become '?', so a
  // multibyte UTF-8 character becomes several '?'.
  std::string out(text.substr(0, max));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return out;
}

bool node_is_hex(std::string_view text) {
  // The text must be non-empty and of even length, so "abc" is refused.
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

node_message parse_node_message(std::string_view text) {
  node_message m;
  json_error_t error;
  // Duplicate keys make the parse fail, which leads to the raw-text check below.
  json_ref root(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error));
  if (!root || !json_is_object(root.get())) {
    // A node event that the parser refused still means a new block is there.
    std::string_view raw = text;
    // A plain substring search on the raw text: both sequences must appear exactly as written,
    // with no spaces around the colons.
    if (raw.find("\"id\":100") != std::string_view::npos &&
        raw.find("\"event\":\"new_block\"") != std::string_view::npos) {
      m.kind = node_message_kind::subscribe_event;
      return m;
    }
    m.kind = node_message_kind::unparsable;
    m.parse_error = root ? "not a JSON object" : node_printable(error.text);
    return m;
  }
  json_t* id = json_object_get(root.get(), "id");
  // Only an integer id makes a reply; a string id falls through to the method check. A message
  // with neither keeps the default kind of node_message.
  if (json_is_integer(id)) {
    read_reply(root.get(), static_cast<long long>(json_integer_value(id)), m);
    return m;
  }
  const char* method = json_string_value(json_object_get(root.get(), "method"));
  if (method && !strcmp(method, "new_block")) m.kind = node_message_kind::new_block_method;
  return m;
}
