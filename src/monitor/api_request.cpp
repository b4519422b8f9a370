// Request parsing and reply framing of the API server.
#include "monitor/api_request.h"

#include <cctype>
#include <cstring>

#include "net/ws_frame.h"

namespace {

constexpr size_t max_http_word = 255;
constexpr size_t max_key_length = 255;

size_t find_nocase(const std::string& text, const char* needle) {
  size_t n = strlen(needle);
  if (text.size() < n) return std::string::npos;
  for (size_t i = 0; i + n <= text.size(); i++) {
    size_t j = 0;
    while (j < n && tolower(static_cast<unsigned char>(text[i + j])) ==
                        tolower(static_cast<unsigned char>(needle[j])))
      j++;
    if (j == n) return i;
  }
  return std::string::npos;
}

std::string http_command_text(const std::string& text, size_t get_at) {
  size_t start = get_at + 5;
  size_t end = start;
  while (end < text.size() && !isspace(static_cast<unsigned char>(text[end])) &&
         end - start < max_http_word)
    end++;
  std::string word = text.substr(start, end - start);
  size_t first = word.find('/');
  if (first != std::string::npos) {
    word[first] = '|';
    size_t second = word.find('/', first + 1);
    if (second != std::string::npos) word.resize(second);
  }
  return word;
}

std::string websocket_key_of(const std::string& text) {
  size_t at = find_nocase(text, "Sec-WebSocket-Key");
  if (at == std::string::npos) return "";
  size_t colon = text.find(':', at);
  if (colon == std::string::npos) return "";
  size_t start = colon + 1;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) start++;
  size_t end = text.find_first_of("\r\n", start);
  if (end == std::string::npos) end = text.size();
  if (end - start > max_key_length) end = start + max_key_length;
  return text.substr(start, end - start);
}

}  // namespace

api_request parse_api_request(const char* data, size_t length) {
  if (length > api_request_max) length = api_request_max;
  std::string text(data, strnlen(data, length));
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  api_request request;
  std::string command_text = text;
  size_t get_at = text.find("GET /");
  if (get_at != std::string::npos && text.size() - (get_at + 5) > 5) {
    command_text = http_command_text(text, get_at);
    request.websocket_key = websocket_key_of(text);
  }
  size_t bar = command_text.find('|');
  request.command = command_text.substr(0, bar);
  if (bar != std::string::npos) {
    request.parameter = command_text.substr(bar + 1);
    if (!request.parameter.empty() && request.parameter.back() == '|') request.parameter.pop_back();
  }
  return request;
}

std::string websocket_accept_value(const std::string& key) { return ws_accept_value(key); }

std::string websocket_reply(const std::string& key, const std::string& reply) {
  std::string out =
      "HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      websocket_accept_value(key) + "\r\nSec-WebSocket-Protocol: text\r\n\r\n";
  std::string payload = reply;
  payload.push_back('\0');  // the text and its NUL
  return out + ws_encode_frame(ws_opcode::text, payload);
}

std::string raw_reply(const std::string& reply) {
  std::string out = reply;
  out.push_back('\0');
  return out;
}
