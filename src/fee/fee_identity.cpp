// The fee identity (payout address and worker tag) and host/port parsing of pool URLs.
#include "fee/fee_identity.h"

#include <unistd.h>

#include <ctime>

#include "core/settings.h"
#include "net/stratum_ctx.h"
#include "fee/fee_config.h"

// Set once by build_fee_user, which also copies it into devfee_ctx.submit_identity, so a later
// change to this string does not reach that copy.
std::string fee_user;

namespace {

constexpr size_t max_tag_chars = 16;
constexpr size_t max_identity_chars = 255;
constexpr const char* tag_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string fee_worker_tag(const std::string& user_name, uint32_t seed) {
  size_t dot = user_name.rfind('.');
  if (dot != std::string::npos) {
    std::string kept;
    // The scan counts kept characters, not scanned ones, and stops at 16 kept: "wallet.rig#1"
    // gives "rig1_DF", and a longer worker part is cut after its sixteenth kept character.
    for (size_t i = dot + 1; i < user_name.size() && kept.size() < max_tag_chars; i++)
      if (tag_char(user_name[i])) kept += user_name[i];
    if (!kept.empty()) return kept + "_DF";
  }
  std::string tag;
  uint32_t s = seed;
  // With no dot, or nothing kept after it, three linear congruential steps each pick one of the 52
  // letters from bits 16 and up of the state, so a given seed always yields the same tag.
  for (int k = 0; k < 3; k++) {
    s = 1103515245u * s + 12345u;
    tag += tag_alphabet[(s >> 16) % 52];
  }
  return tag + "_DF";
}

std::string fee_identity(const std::string& address, const std::string& tag) {
  std::string id = address + "." + tag;
  // A long address can shorten the tag or cut it off entirely.
  if (id.size() > max_identity_chars) id.resize(max_identity_chars);
  return id;
}

void build_fee_user() {
  // Process id, CPU clock and wall time are mixed so that two miners without a worker name are
  // unlikely to draw the same tag.
  uint32_t seed = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(clock()) ^
                  static_cast<uint32_t>(time(nullptr));
  fee_user = fee_identity(fee_settings().address_hoosat, fee_worker_tag(settings.user, seed));
  // Hoosat fee shares carry this identity, never the user's wallet.
  devfee_ctx.submit_identity = fee_user;
}

std::string pepepow_fee_identity(const std::string& user_name) {
  const fee_config& c = fee_settings();
  bool testnet = !user_name.empty() && user_name[0] == 'y';
  return (testnet ? c.address_pepepow_test : c.address_pepepow) + ".DevFee";
}

std::string xelis_fee_identity() { return fee_settings().address_xelis + ".DevFee"; }

bool parse_url_host_port(const std::string& url, std::string& host, int& port) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  size_t start = scheme_end + 3;
  size_t host_end;
  std::string h;
  if (start < url.size() && url[start] == '[') {
    // A bracketed IPv6 literal carries colons of its own.
    size_t close = url.find(']', start);
    if (close == std::string::npos) return false;
    h = url.substr(start + 1, close - start - 1);
    host_end = close + 1;
    if (host_end >= url.size() || url[host_end] != ':') return false;
  } else {
    host_end = url.find(':', start);
    if (host_end == std::string::npos) return false;
    h = url.substr(start, host_end - start);
    // A '/' before the first colon means the colon belongs to the path and the port is missing.
    if (h.find('/') != std::string::npos) return false;
  }
  if (h.empty() || h.size() > 255) return false;
  size_t port_start = host_end + 1;
  size_t port_end = url.find('/', port_start);
  std::string p = url.substr(
      port_start, port_end == std::string::npos ? std::string::npos : port_end - port_start);
  // With at most seven digits std::stol cannot overflow. The range check then refuses 0 and
  // anything above 65535, and an empty port fails all_digits.
  if (p.size() > 7 || !all_digits(p)) return false;
  long n = std::stol(p);
  if (n < 1 || n > 65535) return false;
  host = h;
  port = static_cast<int>(n);
  return true;
}
