// Request URL, base-URL splitting and the age text of the bridge rewards query.
#include <cstdio>
#include <cstring>

#include "net/rewards.h"

// RFC 3986 unreserved characters pass through unchanged. Every other byte becomes %XX with
// uppercase hex: "a b" gives "a%20b" and "@" gives "%40". The reserve covers the worst case of
// three output chars per byte.
std::string url_escape(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string build_rewards_url(const std::string& base, const std::string& address,
                              const std::string& worker, int limit) {
  // A limit below 1 (0 or negative) falls back to 400.
  if (limit < 1) limit = 400;
  std::string escaped_address = url_escape(address);
  std::string url = base + "/miner/rewards?address=" + escaped_address;
  if (!worker.empty()) url += "&worker=" + url_escape(worker);
  url += "&limit=" + std::to_string(limit);
  return url;
}

bool split_rewards_base(const std::string& base, rewards_endpoint& out) {
  size_t pos = 0;
  out.port = 80;
  if (base.compare(0, 7, "http://") == 0) {
    pos = 7;
  } else if (base.compare(0, 8, "https://") == 0) {
    pos = 8;
    out.port = 443;
  }
  size_t end;
  if (pos < base.size() && base[pos] == '[') {
    // The host keeps its brackets: "[::1]:8080" gives host "[::1]". query_rewards relies on the
    // '[' to skip DNS.
    end = base.find(']', pos);  // an IPv6 literal keeps its brackets and colons
    if (end == std::string::npos) return false;
    end++;
  } else {
    end = base.find_first_of(":/", pos);
    if (end == std::string::npos) end = base.size();
  }
  out.host = base.substr(pos, end - pos);
  if (out.host.empty() || out.host.size() >= 255) return false;
  if (end < base.size() && base[end] == ':') {
    size_t digits = end + 1;
    size_t stop = digits;
    while (stop < base.size() && isdigit(static_cast<unsigned char>(base[stop]))) stop++;
    size_t count = stop - digits;
    // An empty port ("h:") fails, as does one with more than 7 digits. Capping at 7 digits keeps
    // strtol far from overflow before the range check. Anything after the digits other than '/'
    // also fails.
    if (count < 1 || count > 7) return false;
    if (stop < base.size() && base[stop] != '/') return false;
    long port = strtol(base.c_str() + digits, nullptr, 10);
    if (port < 1 || port > 65535) return false;
    out.port = static_cast<int>(port);
  }
  return true;
}

bool is_dotted_ipv4(const std::string& host) {
  int groups = 0;
  size_t i = 0;
  while (groups < 4) {
    size_t start = i;
    int value = 0;
    // The `i - start < 4` bound reads at most 4 digits, so value cannot overflow. A fourth digit
    // is then rejected by the digits check.
    while (i < host.size() && isdigit(static_cast<unsigned char>(host[i])) && i - start < 4) {
      value = value * 10 + (host[i] - '0');
      i++;
    }
    size_t digits = i - start;
    if (digits < 1 || digits > 3 || value > 255) return false;
    groups++;
    if (groups < 4) {
      if (i >= host.size() || host[i] != '.') return false;
      i++;
    }
  }
  return i == host.size();
}

std::string rewards_age_text(int64_t now_ms, int64_t paid_ms) {
  // A paid time of 0 or less means no payment recorded.
  if (paid_ms <= 0) return "n/a";
  long long age = now_ms - paid_ms;
  // A payment time in the future is clamped and shows as "0s".
  if (age < 0) age = 0;
  char text[32];
  // Ages up to 119,999 ms show in seconds ("119s"), and up to 7,199,999 ms in minutes. Example:
  // 150,000 ms gives "2m" and 7,200,000 ms gives "2h".
  if (age <= 119999)
    snprintf(text, sizeof text, "%llds", age / 1000);
  else if (age <= 7199999)
    snprintf(text, sizeof text, "%lldm", age / 60000);
  else
    snprintf(text, sizeof text, "%lldh", age / 3600000);
  return text;
}
