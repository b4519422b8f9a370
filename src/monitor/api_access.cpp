// Allowed-address table of the API server and the bind address derived from it.
#include "monitor/api_access.h"

#include <cctype>
#include <cstdio>

namespace {

struct parsed_element {
  bool valid = false;
  bool single_host = false;  // no "/N" suffix (or /32) and not 0.0.0.0
  std::string host;          // the address text without prefix and suffix
  api_allow_entry entry;
};

// Leading blanks are only spaces and tabs, while trailing CR and LF are also cut. An all-blank
// text gives "".
std::string trim(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

bool parse_octets(const std::string& text, uint32_t* address) {
  uint32_t value = 0;
  int octets = 0;
  size_t i = 0;
  if (text.empty()) return false;
  while (octets < 4) {
    size_t start = i;
    unsigned octet = 0;
    // A run of digits is capped at four, so an overlong octet such as "1234" is rejected by the
    // length test below instead of growing the value.
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i])) && i - start < 4) {
      octet = octet * 10 + static_cast<unsigned>(text[i] - '0');
      i++;
    }
    if (i == start || i - start > 3 || octet > 255) return false;
    value |= octet << (24 - 8 * octets);
    octets++;
    // Text may end after fewer than four octets, and the rest stay 0: "10" gives 0x0A000000.
    if (i == text.size()) break;
    if (text[i] != '.' || octets == 4) return false;
    i++;
    if (i == text.size()) return false;  // a trailing dot is not an octet
  }
  *address = value;
  return true;
}

parsed_element parse_element(std::string element) {
  parsed_element out;
  element = trim(element);
  if (element.size() >= 2 && isalpha(static_cast<unsigned char>(element[0])) && element[1] == ':')
    element = trim(element.substr(2));
  if (element == "0.0.0.0") {
    out.valid = true;
    out.host = element;
    return out;  // address 0, mask 0: everybody
  }
  uint32_t mask = 0xFFFFFFFFu;
  bool has_suffix = false;
  size_t slash = element.find('/');
  if (slash != std::string::npos) {
    std::string bits = element.substr(slash + 1);
    if (bits.empty() || bits.size() > 2) return out;
    for (char c : bits)
      if (!isdigit(static_cast<unsigned char>(c))) return out;
    int n = std::stoi(bits);
    if (n < 1 || n > 32) return out;
    // /32 is set apart because shifting a 32-bit value by 32 is undefined. /24 gives ~(0xFFFFFFFF
    // >> 24) = 0xFFFFFF00. The suffix must be 1 to 32, so /0 is rejected.
    mask = n == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> n);
    has_suffix = n != 32;
    element = element.substr(0, slash);
  }
  uint32_t address = 0;
  if (!parse_octets(element, &address)) return out;
  out.valid = true;
  out.single_host = !has_suffix;
  char dotted[16];
  snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255,
           (address >> 8) & 255, address & 255);
  out.host = dotted;
  out.entry.address = address & mask;
  out.entry.mask = mask;
  return out;
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // Empty pieces, as from ",," or a trailing comma, are kept here; parse_octets rejects them.
    pieces.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

}  // namespace

std::vector<api_allow_entry> parse_api_allow_list(const std::string& text) {
  std::vector<api_allow_entry> table;
  for (const std::string& piece : split_commas(text)) {
    parsed_element element = parse_element(piece);
    if (element.valid) table.push_back(element.entry);
  }
  return table;
}

bool api_client_allowed(const std::vector<api_allow_entry>& table, uint32_t client_address) {
  for (const api_allow_entry& entry : table)
    if ((client_address & entry.mask) == entry.address) return true;
  return false;
}

std::string api_bind_address(const std::string& text) {
  std::vector<parsed_element> valid;
  for (const std::string& piece : split_commas(text)) {
    parsed_element element = parse_element(piece);
    if (element.valid) valid.push_back(element);
  }
  if (valid.empty()) return "";
  if (valid.size() == 1 && valid[0].single_host) return valid[0].host;
  return "0.0.0.0";
}
