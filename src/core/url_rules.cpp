// Pool, backup and bridge-RPC URL rules: credentials, accepted schemes and address forms.
#include "core/url_rules.h"

#include <arpa/inet.h>
#include <cstdio>
#include <strings.h>

namespace {

const char* const accepted_schemes[] = {"http://", "https://", "ws://", "stratum+tcp://",
                                        "stratum+tcps://"};

// The pieces of "[scheme://][credentials@]host...".
struct url_parts {
  bool has_scheme = false;
  std::string scheme;  // including "://"
  bool has_credentials = false;
  std::string credentials;
  std::string host;  // everything after the credentials
};

url_parts split_url(const std::string& text) {
  url_parts parts;
  size_t separator = text.find("://");
  size_t host_start = 0;
  if (separator != std::string::npos) {
    parts.has_scheme = true;
    host_start = separator + 3;
    parts.scheme = text.substr(0, host_start);
  }
  parts.host = text.substr(host_start);
  size_t at = parts.host.rfind('@');
  if (at != std::string::npos) {
    parts.has_credentials = true;
    parts.credentials = parts.host.substr(0, at);
    parts.host.erase(0, at + 1);
  }
  return parts;
}

void take_credentials(const url_parts& parts, pool_url* result) {
  if (!parts.has_credentials) return;
  result->has_user = true;
  size_t colon = parts.credentials.find(':');
  if (colon == std::string::npos) {
    result->user = parts.credentials;
    return;
  }
  result->has_password = true;
  result->user = parts.credentials.substr(0, colon);
  result->password = parts.credentials.substr(colon + 1);
  result->userpass = parts.credentials;
}

// Schemeless URLs become plain http to the host part, which must name something.
bool finish_without_scheme(const url_parts& parts, pool_url* result) {
  if (parts.host.empty() || parts.host[0] == '/') {
    result->status = url_check::invalid;
    return false;
  }
  result->url = "http://" + parts.host;
  return true;
}

bool whole_port(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

bool is_ipv4(const std::string& text) {
  unsigned char buffer[sizeof(struct in_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1;
}

bool is_ipv6(const std::string& text) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// "host:port" or "[v6]:port", before any path.
bool host_has_port(const std::string& host_part) {
  std::string host = host_part.substr(0, host_part.find('/'));
  size_t colon;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos || close + 1 >= host.size() || host[close + 1] != ':')
      return false;
    colon = close + 1;
  } else {
    colon = host.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
  }
  int port = 0;
  return whole_port(host.substr(colon + 1), &port);
}

// A pool connection needs its port spelled out; schemes with a standard port (http, ws) do not.
void require_port(const url_parts& parts, pool_url* result) {
  if (result->status != url_check::ok) return;
  const bool stratum = starts_with_nocase(parts.scheme, "stratum");
  if ((stratum || !parts.has_scheme) && !host_has_port(parts.host)) {
    result->status = url_check::no_port;
    result->url.clear();
  }
}

constexpr int default_rpc_port = 5556;
constexpr size_t max_rpc_url = 255;

bool store_rpc_url(const char* layout, const std::string& address, int port, std::string* url) {
  char buffer[max_rpc_url + 1];
  int length = snprintf(buffer, sizeof buffer, layout, address.c_str(), port);
  if (length < 0 || static_cast<size_t>(length) > max_rpc_url) return false;
  *url = buffer;
  return true;
}

}  // namespace

bool starts_with_nocase(const std::string& url, const char* prefix) {
  size_t length = std::char_traits<char>::length(prefix);
  return url.size() >= length && strncasecmp(url.c_str(), prefix, length) == 0;
}

bool has_accepted_scheme(const std::string& url) {
  for (const char* scheme : accepted_schemes)
    if (starts_with_nocase(url, scheme)) return true;
  return false;
}

std::vector<std::string> split_url_list(const std::string& text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == ' ' || c == ',') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

pool_url parse_primary_url(const std::string& piece) {
  pool_url result;
  url_parts parts = split_url(piece);
  take_credentials(parts, &result);
  std::string kept_credentials;
  if (result.has_password)
    kept_credentials = result.user + ":x@";
  else if (result.has_user)
    kept_credentials = result.user + "@";
  result.edited = parts.scheme + kept_credentials + parts.host;
  if (!parts.has_scheme) {
    if (finish_without_scheme(parts, &result)) require_port(parts, &result);
    return result;
  }
  if (!has_accepted_scheme(piece)) {
    result.status = url_check::unknown_protocol;
    return result;
  }
  result.url = result.edited;
  require_port(parts, &result);
  return result;
}

pool_url parse_backup_url(const std::string& text) {
  pool_url result;
  url_parts parts = split_url(text);
  take_credentials(parts, &result);
  result.edited = parts.scheme + (result.has_user ? result.user + "@" : "") + parts.host;
  if (!parts.has_scheme) {
    if (finish_without_scheme(parts, &result)) require_port(parts, &result);
    return result;
  }
  if (!has_accepted_scheme(text)) {
    result.status = url_check::unknown_protocol;
    return result;
  }
  result.url = result.edited;
  require_port(parts, &result);
  return result;
}

bool rpc_url_from_argument(const std::string& text, std::string* url) {
  int port = default_rpc_port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    std::string address = text.substr(1, close - 1);
    if (address.empty() || address.size() > 127 || !is_ipv6(address)) return false;
    std::string rest = text.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !whole_port(rest.substr(1), &port))) return false;
    return store_rpc_url("http://[%s]:%d", address, port, url);
  }
  size_t colon = text.find(':');
  if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    std::string address = text.substr(0, colon);
    if (address.size() >= 64 || !is_ipv4(address) || !whole_port(text.substr(colon + 1), &port))
      return false;
    return store_rpc_url("http://%s:%d", address, port, url);
  }
  if (is_ipv4(text)) return store_rpc_url("http://%s:%d", text, port, url);
  if (is_ipv6(text)) return store_rpc_url("http://[%s]:%d", text, port, url);
  return false;
}

void split_user_name(const std::string& user, std::string* wallet, std::string* worker) {
  size_t separator = user.find('.');
  if (separator == std::string::npos) separator = user.find('/');
  *wallet = user.substr(0, separator).substr(0, 127);
  worker->clear();
  if (separator == std::string::npos) return;
  size_t start = user.find_first_not_of(" \t", separator + 1);
  if (start == std::string::npos) return;
  size_t end = user.find_first_of(" \t\r\n", start);
  *worker = user.substr(start, end == std::string::npos ? std::string::npos : end - start).substr(0, 31);
}

std::string url_without_credentials(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = url.find('@', start);
  const size_t path = url.find_first_of("/?#", start);
  if (at == std::string::npos || (path != std::string::npos && path < at)) return url;
  return url.substr(0, start) + url.substr(at + 1);
}
