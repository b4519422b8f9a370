// A small DNS client for pool host names: one A query per server, answers checked against the question.
#include "net/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/host_files.h"
#include "core/log.h"
#include "core/settings.h"

namespace {

constexpr size_t dns_buffer_size = 65536;
constexpr int dns_timeout_ms = 2000;
constexpr const char* default_fallback_server = "1.1.1.1";

// Owns a descriptor so every early return closes it.
struct socket_guard {
  int fd;
  ~socket_guard() {
    if (fd >= 0) close(fd);
  }
};

uint16_t random_query_id() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof(id), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(id))) {
    // No entropy yet: the clock still makes the id hard to guess from outside the host.
    id = static_cast<uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^ getpid());
  }
  return id;
}

// Encodes "host." as DNS labels; false when a label is empty or longer than 63 bytes.
bool encode_name(const std::string& host, std::vector<uint8_t>& out) {
  std::string name = host + ".";
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    size_t len = dot - start;
    if (len == 0 || len > 63) return false;
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out.size() <= 255;
}

void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::optional<std::string> dns_parse_answers(const uint8_t* reply, size_t len, size_t answers_at) {
  int count = get16(reply + 6);
  size_t pos = answers_at;
  for (int i = 0; i < count && pos < len; i++) {
    while (pos < len) {  // the record's name: labels, or a compression pointer that ends it
      uint8_t b = reply[pos];
      if (b == 0) {
        pos++;
        break;
      }
      if (b >= 192) {
        pos += 2;
        break;
      }
      pos += 1 + b;
    }
    if (pos + 10 > len) {
      printf("[dns_lookup_with_server] DNS response too short for RR header\n");
      return std::nullopt;
    }
    uint16_t type = get16(reply + pos);
    uint16_t cls = get16(reply + pos + 2);
    uint16_t data_len = get16(reply + pos + 8);
    pos += 10;
    if (settings.opt_debug)
      log_printf(LOG_DEBUG, "[dns_lookup_with_server] Type: %u, Class: %u, Data Len: %u", type, cls,
                 data_len);
    if (pos + data_len > len) {
      printf("[dns_lookup_with_server] DNS response truncated or invalid\n");
      return std::nullopt;
    }
    if (type == 1 && cls == 1 && data_len == 4) {
      char text[16];
      snprintf(text, sizeof(text), "%u.%u.%u.%u", reply[pos], reply[pos + 1], reply[pos + 2],
               reply[pos + 3]);
      return std::string(text);
    }
    pos += data_len;
  }
  if (settings.opt_debug) log_printf(LOG_DEBUG, "[dns_lookup_with_server] No A record found in answer");
  return std::nullopt;
}

namespace {

bool is_ipv4_literal(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// "nameserver" lines of resolv.conf, at most two, in file order.
std::vector<std::string> name_servers() {
  std::vector<std::string> servers;
  std::ifstream file(host_path("/etc/resolv.conf"));
  std::string line;
  while (servers.size() < 2 && file && std::getline(file, line)) {
    if (line.size() > 255) line.resize(255);
    if (line.compare(0, 10, "nameserver") != 0) continue;
    size_t start = line.find_first_not_of(" \t", 10);
    if (start == std::string::npos) continue;
    size_t end = line.find_first_of(" \t\r\n", start);
    std::string address = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (address.empty() || address.size() > 63) continue;
    servers.push_back(address);
  }
  return servers;
}

bool is_localhost(const std::string& host) {
  std::string lower;
  for (char c : host) lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
  return lower == "localhost" || (lower.size() > 10 && lower.compare(lower.size() - 10, 10, ".localhost") == 0);
}

}  // namespace

std::optional<std::string> dns_fallback_server() {
  const char* env = getenv("VEK_DNS_FALLBACK");
  if (!env) return std::string(default_fallback_server);
  if (!*env) return std::nullopt;
  return std::string(env);
}

std::optional<std::string> dns_lookup_with_server(const std::string& host, const std::string& server) {
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(dns_buffer_size);
  } catch (const std::bad_alloc&) {
    printf("Failed to allocate DNS buffer\n");
    return std::nullopt;
  }
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "[dns_lookup_with_server] Trying to resolve '%s' using DNS server %s",
               host.c_str(), server.c_str());

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  if (inet_pton(AF_INET, server.c_str(), &addr.sin_addr) != 1) return std::nullopt;  // IPv6: not handled

  std::vector<uint8_t> query;
  uint16_t id = random_query_id();
  put16(query, id);
  put16(query, 0x0100);  // recursion desired
  put16(query, 1);
  put16(query, 0);
  put16(query, 0);
  put16(query, 0);
  if (!encode_name(host, query)) return std::nullopt;
  put16(query, 1);  // A
  put16(query, 1);  // IN

  socket_guard sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    fprintf(stderr, "[dns_lookup_with_server] socket() failed: %s\n", strerror(errno));
    return std::nullopt;
  }
  // A connected socket only receives datagrams from the server asked (address and port 53).
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      send(sock.fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) {
    fprintf(stderr, "[dns_lookup_with_server] sendto() failed: %s\n", strerror(errno));
    return std::nullopt;
  }
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "[dns_lookup_with_server] Sent %d bytes to server %s",
               static_cast<int>(query.size()), server.c_str());

  // Datagrams with another id (late answers, forgeries) are dropped until the 2-second bound runs out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dns_timeout_ms);
  ssize_t received = -1;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    pollfd pfd{sock.fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      fprintf(stderr, "[dns_lookup_with_server] recvfrom() timed out or failed: %s\n",
              strerror(ETIMEDOUT));
      return std::nullopt;
    }
    received = recv(sock.fd, buffer.data(), buffer.size(), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "[dns_lookup_with_server] recvfrom() timed out or failed: %s\n", strerror(errno));
      return std::nullopt;
    }
    if (received >= 3 && get16(buffer.data()) == id && (buffer[2] & 0x80)) break;
  }
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "[dns_lookup_with_server] Received %d bytes from server %s",
               static_cast<int>(received), server.c_str());

  size_t len = static_cast<size_t>(received);
  if (len < 12) {
    if (settings.opt_debug)
      log_printf(LOG_DEBUG, "[dns_lookup_with_server] DNS response too short for header");
    return std::nullopt;
  }
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "[dns_lookup_with_server] Answer count: %d", get16(buffer.data() + 6));
  if (len <= query.size()) {
    if (settings.opt_debug)
      log_printf(LOG_DEBUG, "[dns_lookup_with_server] DNS response too short for question section");
    return std::nullopt;
  }
  return dns_parse_answers(buffer.data(), len, query.size());
}

std::optional<std::string> resolve_host(const std::string& host) {
  if (is_ipv4_literal(host)) return host;
  // Names under "localhost" are this machine and are never asked of a name server.
  if (is_localhost(host)) return std::string("127.0.0.1");
  for (const std::string& server : name_servers()) {
    if (auto address = dns_lookup_with_server(host, server)) return address;
  }
  if (auto fallback = dns_fallback_server()) return dns_lookup_with_server(host, *fallback);
  return std::nullopt;
}
