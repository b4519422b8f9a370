// Node URL forms: normalisation to a websocket URL and its host, port and path.
#include <cctype>
#include <cstdlib>

#include "net/xelis_node.h"

namespace {
constexpr size_t max_node_url = 255;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace

std::optional<std::string> xelis_ws_normalize_url(const std::string& url) {
  if (url.empty()) return std::nullopt;
  std::string out;
  if (starts_with(url, "ws://") || starts_with(url, "wss://")) {
    out = url;
  } else {
    if (starts_with(url, "http://"))
      out = "ws://" + url.substr(7);
    else if (starts_with(url, "https://"))
      out = "wss://" + url.substr(8);
    else
      out = "ws://" + url;
    if (out.find("/json_rpc") == std::string::npos) out += "/json_rpc";
  }
  if (out.size() > max_node_url) return std::nullopt;
  return out;
}

std::optional<node_endpoint> xelis_ws_endpoint(const std::string& ws_url) {
  node_endpoint e;
  size_t start;
  if (starts_with(ws_url, "wss://")) {
    e.tls = true;
    start = 6;
  } else if (starts_with(ws_url, "ws://")) {
    start = 5;
  } else {
    return std::nullopt;
  }
  size_t slash = ws_url.find('/', start);
  const std::string authority =
      ws_url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  // Nodes serve their websocket at /json_rpc only: a URL without a path means that one (the
  // option parser turns "http://host:port" and "host:port" into "ws://host:port").
  e.path = slash == std::string::npos ? "/json_rpc" : ws_url.substr(slash);
  for (char c : e.path)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return std::nullopt;
  size_t colon = authority.rfind(':');
  e.host = authority.substr(0, colon);
  if (colon == std::string::npos) {
    e.port = e.tls ? 443 : 80;
  } else {
    const std::string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    for (char c : digits)
      if (!isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    e.port = atoi(digits.c_str());
  }
  if (e.host.empty() || e.port < 1 || e.port > 65535) return std::nullopt;
  for (char c : e.host)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
      return std::nullopt;
  return e;
}
