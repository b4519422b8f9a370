// Option handlers for the pool identity and addresses: user, password, primary/backup/RPC URLs, API bind.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/log.h"
#include "core/options_internal.h"
#include "core/settings.h"
#include "core/url_rules.h"
#include "core/usage.h"

namespace {

// Password texts hidden in argv, by address, with what they said: the second command-line pass
// (after a configuration file) must still see the real password, not the "x" left in its place.
std::map<const char*, std::string>& hidden_passwords() {
  // A function-local static, so the map exists on first use; keys are argv text addresses, so the
  // second pass over the same argv finds the same entry.
  static std::map<const char*, std::string> passwords;
  return passwords;
}

// Overwrites an argv text in place with replacement followed by zero bytes (never longer).
void overwrite_argument(char* argument, const std::string& replacement) {
  // Zeroes the whole old text, then copies at most its length, so nothing is written past its
  // original end; an empty argument is left untouched.
  size_t length = strlen(argument);
  memset(argument, 0, length);
  memcpy(argument, replacement.data(), replacement.size() < length ? replacement.size() : length);
}

void set_password(const std::string& password) { settings.pass = password; }

// layout is a printf format with one %s for the edited URL; usage_error ends the process, hence
// noreturn.
[[noreturn]] void reject_url(const char* layout, const std::string& shown) {
  fprintf(stderr, layout, shown.c_str());
  usage_error();
}

// Reached for every non-stratum primary URL outside benchmark mode, so any such URL selects this
// solo mode.
void log_xelis_solo_switch(std::string* url) {
  std::string converted = *url;
  if (starts_with_nocase(converted, "http://"))
    converted = "ws://" + converted.substr(7);
  else if (starts_with_nocase(converted, "https://"))
    converted = "wss://" + converted.substr(8);
  if (converted != *url) {
    log_printf(LOG_INFO, "Auto-converting XELIS URL from %s to %s", url->c_str(), converted.c_str());
    *url = converted;
  }
  settings.xel_ws_solo = true;
  settings.have_stratum = false;
  settings.want_stratum = false;
  settings.no_gbt = true;
  settings.no_getwork = true;
  log_printf(LOG_INFO, "XELIS WebSocket SOLO mode: %s", url->c_str());
  if (starts_with_nocase(*url, "ws://") || starts_with_nocase(*url, "wss://"))
    log_printf(LOG_INFO, "XELIS WebSocket SOLO mode: %s", url->c_str());
}

void add_backup_url(const std::string& url) {
  // Empty URLs and any beyond max_backup_urls are dropped silently; first_backup_url is set only
  // when the list goes from empty to one entry.
  if (url.empty() || settings.backup_urls.size() >= max_backup_urls) return;
  settings.backup_urls.push_back(url);
  if (settings.backup_urls.size() == 1) settings.first_backup_url = url;
}

// Further pieces of an -o argument. Their credentials only clean the stored URL: taking them as the
// session's user name would send the primary pool another wallet.
void add_backup_pieces(const std::vector<std::string>& pieces) {
  size_t added = 0;
  // Starts at 1 because pieces[0] is the primary URL, and stops once the list is full, leaving
  // later pieces unread.
  for (size_t i = 1; i < pieces.size() && settings.backup_urls.size() < max_backup_urls; i++) {
    pool_url backup = parse_primary_url(pieces[i]);
    if (backup.status == url_check::invalid) {
      log_printf(LOG_WARNING, "Skipping invalid backup URL -- '%s'", backup.edited.c_str());
    } else if (backup.status == url_check::unknown_protocol) {
      log_printf(LOG_WARNING, "Skipping unknown backup protocol -- '%s'", backup.edited.c_str());
    } else if (backup.status == url_check::no_port) {
      log_printf(LOG_WARNING, "Skipping backup URL without a port -- '%s'", backup.edited.c_str());
    } else {
      add_backup_url(backup.url);
      added++;
    }
  }
  // Nothing is logged when every piece was skipped or the argument held only a primary URL.
  if (added == 0) return;
  log_printf(LOG_INFO, "Configured %d backup stratum URL(s).", static_cast<int>(settings.backup_urls.size()));
  for (size_t i = 0; i < settings.backup_urls.size(); i++)
    log_printf(LOG_INFO, "  backup[%d] = %s", static_cast<int>(i), settings.backup_urls[i].c_str());
}

bool valid_port(long port) { return port >= 0 && port <= 65535; }

// One element of the API address list: IPv4 as one to four decimal octets, optionally "/N" with
// N 1..32 (the forms the API's allow list reads).
bool api_list_element_valid(std::string element) {
  // Leading blanks are dropped, but an empty or blank-only element, such as one after a trailing
  // comma, is invalid.
  size_t start = element.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  element.erase(0, start);
  // A letter and a colon in front ("W:0.0.0.0") are allowed and ignored, as by the allow list.
  if (element.size() >= 2 && isalpha(static_cast<unsigned char>(element[0])) && element[1] == ':')
    element.erase(0, 2);
  size_t slash = element.find('/');
  if (slash != std::string::npos) {
    long bits = 0;
    const std::string suffix = element.substr(slash + 1);
    if (suffix.empty() || suffix.find_first_not_of("0123456789") != std::string::npos ||
        !whole_number(suffix.c_str(), &bits) || bits < 1 || bits > 32)
      return false;
    element.resize(slash);
  }
  int octets = 0;
  size_t at = 0;
  while (true) {
    size_t dot = element.find('.', at);
    std::string octet = element.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    // Allowing at most three digits keeps stoi from overflowing; "192.168" passes with two octets,
    // "1.2.3.4.5" fails at the fifth, and "1..2" fails at its empty octet.
    const bool digits = !octet.empty() && octet.size() <= 3 &&
                        octet.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(octet) > 255 || ++octets > 4) return false;
    if (dot == std::string::npos) return true;
    at = dot + 1;
  }
}

// The API host: an IPv6 address, or a comma-separated list of IPv4 elements.
bool api_host_text_valid(const std::string& host) {
  unsigned char address[sizeof(struct in6_addr)];
  // An IPv6 address must be the whole host; only IPv4 elements can be listed with commas.
  if (inet_pton(AF_INET6, host.c_str(), address) == 1) return true;
  size_t at = 0;
  while (true) {
    size_t comma = host.find(',', at);
    size_t length = comma == std::string::npos ? std::string::npos : comma - at;
    if (!api_list_element_valid(host.substr(at, length))) return false;
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

}  // namespace

bool whole_number(const char* argument, long* value) {
  char* end = nullptr;
  errno = 0;
  const long parsed = strtol(argument, &end, 10);
  // strtol skips leading blanks; "-3" and " 42 " pass, and "12abc" fails at the final check.
  if (end == argument || errno == ERANGE) return false;  // no digits, or beyond a long
  // A JSON real reaches the options as "%f" text: "6.900000" counts as 6, as the integer part.
  if (*end == '.') {
    end++;
    while (isdigit(static_cast<unsigned char>(*end))) end++;
  }
  while (isspace(static_cast<unsigned char>(*end))) end++;
  if (*end != '\0') return false;
  *value = parsed;
  return true;
}

double option_real(const char* argument) {
  char* end = nullptr;
  const double value = strtod(argument, &end);
  // strtod reads "inf" and "nan", so it is isfinite that refuses them.
  if (end == argument || !std::isfinite(value)) usage_error();
  while (isspace(static_cast<unsigned char>(*end))) end++;
  if (*end != '\0') usage_error();
  return value;
}

long option_integer(const char* argument, long low, long high) {
  long value = 0;
  // A failed read and a value out of range share one exit; for example, option_integer("6.9", 1,
  // 10) returns 6 because the fraction is dropped.
  if (!whole_number(argument, &value) || value < low || value > high) usage_error();
  return value;
}

void apply_user_option(const char* argument) {
  settings.user = argument;
  split_user_name(settings.user, &settings.wallet, &settings.worker);
  settings.submit_wallet = settings.wallet;
}

void apply_pass_option(char* argument, bool in_argv) {
  if (in_argv) {
    // On the second pass the argv text already reads "x", so the lookup by address returns the
    // real password saved on the first pass.
    auto hidden = hidden_passwords().find(argument);
    if (hidden != hidden_passwords().end()) {
      set_password(hidden->second);
      return;
    }
  }
  set_password(argument);
  // Process listings show argv; the password must not stay readable there.
  if (in_argv && argument[0] != '\0') {
    // Saved before overwriting: the std::string copies the text, so the entry survives the
    // overwrite. Empty passwords are neither saved nor hidden.
    hidden_passwords()[argument] = argument;
    overwrite_argument(argument, "x");
  }
}

void forget_hidden_passwords() { hidden_passwords().clear(); }

void apply_primary_url_option(const char* argument) {
  std::vector<std::string> pieces = split_url_list(argument);
  // The first piece is the primary URL and the rest become backups; an empty list still goes
  // through parse_primary_url with an empty text.
  pool_url primary = parse_primary_url(pieces.empty() ? std::string() : pieces[0]);
  if (primary.status == url_check::invalid) reject_url("invalid primary URL -- '%s'\n", primary.edited);
  if (primary.status == url_check::unknown_protocol)
    reject_url("unknown protocol -- '%s'\n", primary.edited);
  if (primary.status == url_check::no_port)
    reject_url("URL without a port -- '%s'\n", primary.edited);
  // Credentials inside the URL replace any earlier --user or --pass, and later options can replace
  // them in turn.
  if (primary.has_user) apply_user_option(primary.user.c_str());
  if (primary.has_password) {
    set_password(primary.password);
    settings.userpass = primary.userpass;
  }
  std::string url = primary.url;
  if (settings.benchmark_mode) {
    settings.have_stratum = false;
  } else {
    settings.have_stratum = starts_with_nocase(url, "stratum");
    if (!settings.have_stratum) log_xelis_solo_switch(&url);
  }
  settings.primary_url = url;
  settings.primary_url_copy = url;
  add_backup_pieces(pieces);
}

void apply_backup_url_option(char* argument, bool in_argv) {
  pool_url backup = parse_backup_url(argument);
  // argv is overwritten with the edited text before the status is checked, so it is replaced even
  // when the URL is then rejected.
  if (in_argv) overwrite_argument(argument, backup.edited);
  if (backup.status == url_check::invalid) reject_url("invalid URL -- '%s'\n", backup.edited);
  if (backup.status == url_check::unknown_protocol) reject_url("unknown protocol -- '%s'\n", backup.edited);
  if (backup.status == url_check::no_port)
    reject_url("URL without a port -- '%s'\n", backup.edited);
  add_backup_url(backup.url);
  log_printf(LOG_INFO, "Added backup stratum (total now %d)", static_cast<int>(settings.backup_urls.size()));
}

void apply_rpc_url_option(const char* argument) {
  std::string url;
  // rpc_url_from_argument decides which forms are accepted; a refusal ends the process with
  // rpc_url unchanged.
  if (!rpc_url_from_argument(argument, &url)) usage_error();
  settings.rpc_url = url;
  log_printf(LOG_INFO, "RPC URL set to %s", url.c_str());
}

void apply_api_bind_option(const char* argument) {
  std::string text = argument;
  std::string host;
  std::string port;
  bool has_port = true;
  size_t colon = text.rfind(':');
  unsigned char address[sizeof(struct in6_addr)];
  if (!text.empty() && text[0] == '[' && text.find(']') != std::string::npos) {
    size_t close = text.find(']');
    host = text.substr(1, close - 1);
    has_port = close + 1 < text.size() && text[close + 1] == ':';
    if (has_port) port = text.substr(close + 2);
  } else if (colon != std::string::npos && inet_pton(AF_INET6, text.c_str(), address) == 1) {
    host = text;  // a bare IPv6 address: its colons are not a port separator
    has_port = false;
  } else if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else if (text.find('.') != std::string::npos) {
    host = text;
    has_port = false;
  } else {
    port = text;
  }
  if (has_port) {
    long value = 0;
    // The port is stored before the host is checked, but a bad host ends the process anyway.
    if (!whole_number(port.c_str(), &value) || !valid_port(value)) usage_error();
    settings.api_port = static_cast<int>(value);
  }
  if (!host.empty() && !api_host_text_valid(host)) usage_error();
  // An empty host, as with a bare port, keeps the earlier api_host.
  if (!host.empty()) settings.api_host = host;
}

void apply_tls_fingerprint_option(const char* argument) {
  std::string digits;
  // Colons are skipped and hex digits are lowercased, so "AB:CD" collects "abcd"; any other
  // character empties the result, so the length test fails.
  for (const char* c = argument; *c != '\0'; c++) {
    if (*c == ':') continue;
    if (!isxdigit(static_cast<unsigned char>(*c))) {
      digits.clear();
      break;
    }
    digits += static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  }
  if (digits.size() != 64) {
    fprintf(stderr, "invalid TLS fingerprint -- '%s'\n", argument);
    usage_error();
  }
  settings.tls_fingerprint = digits;
}
