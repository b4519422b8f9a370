// Request line and header parsing for the API's HTTP pages, with every length bounded.
#include "monitor/http_request.h"

#include <cstring>
#include <string_view>

namespace {

bool equals_nocase(std::string_view a, const char* b) {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// RFC 9110 token characters.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// One line without its LF (and a CR before it).
std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool parse_request_line(std::string_view line, http_request& out) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos || first == 0 || first > 16) return false;
  for (size_t i = 0; i < first; i++)
    if (line[i] < 'A' || line[i] > 'Z') return false;
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return false;
  std::string_view target = line.substr(first + 1, second - first - 1);
  if (target[0] != '/') return false;
  for (char c : target)
    if (c <= 0x20 || c >= 0x7F) return false;
  std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  out.method.assign(line.substr(0, first));
  out.target.assign(target);
  return true;
}

}  // namespace

http_request parse_http_request(const char* data, size_t length) {
  http_request out;
  std::string_view text(data, length);
  size_t end = text.find('\n');
  if (end == std::string_view::npos || end >= http_request_line_max) return out;
  if (!parse_request_line(strip_cr(text.substr(0, end)), out)) {
    out.method.clear();
    out.target.clear();
    return out;
  }
  size_t at = end + 1;
  size_t lines = 0;
  for (;;) {
    size_t next = text.find('\n', at);
    if (next == std::string_view::npos || next >= http_header_max) {
      out.status = length >= http_header_max ? http_parse_status::header_too_large
                                             : http_parse_status::incomplete;
      return out;
    }
    std::string_view line = strip_cr(text.substr(at, next - at));
    at = next + 1;
    if (line.empty()) {
      out.status = http_parse_status::complete;
      out.header_bytes = at;
      return out;
    }
    if (++lines > http_header_lines_max) {
      out.status = http_parse_status::header_too_large;
      return out;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      out.status = http_parse_status::bad_request;  // also folded lines, which begin with a blank
      return out;
    }
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!token_char(c)) {
        out.status = http_parse_status::bad_request;
        return out;
      }
    if (equals_nocase(name, "upgrade") || equals_nocase(name, "sec-websocket-key"))
      out.upgrade = true;
  }
}

std::string http_target_path(const std::string& target) {
  return target.substr(0, target.find_first_of("?#"));
}
