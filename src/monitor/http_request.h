// Bounded parser of the HTTP/1.x requests the API port answers besides its text commands.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t http_request_line_max = 1024;  // the request line must come in the first read
constexpr size_t http_header_max = 8192;        // request line, header lines and the blank line
constexpr size_t http_header_lines_max = 64;

enum class http_parse_status {
  not_http,          // the first line is not a whole "METHOD /target HTTP/1.x" line
  incomplete,        // a request line, but the blank line after the headers has not come yet
  complete,          // request line and headers are all there
  bad_request,       // a malformed header line (400)
  header_too_large,  // more than http_header_max bytes or http_header_lines_max lines (431)
};

struct http_request {
  http_parse_status status = http_parse_status::not_http;
  std::string method;       // "GET", "POST", ...: 1 to 16 letters A-Z
  std::string target;       // starts with '/', printable ASCII without blanks
  bool upgrade = false;     // an Upgrade or Sec-WebSocket-Key header: a WebSocket client
  size_t header_bytes = 0;  // with status complete: bytes up to and including the blank line
};

// Parses the bytes received so far. Bytes after the blank line (a body) are not looked at.
http_request parse_http_request(const char* data, size_t length);

// The target's path, without a query ("?...") or fragment.
std::string http_target_path(const std::string& target);
