// Which clients the API accepts, and which local address it listens on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One allowed network: a client matches when (client & mask) == address. Host byte order.
struct api_allow_entry {
  uint32_t address = 0;
  uint32_t mask = 0;
};

// Parses the address text ("127.0.0.1", "192.168.1.0/24,10.0.0.5", "W:0.0.0.0", ...); invalid
// elements are dropped.
std::vector<api_allow_entry> parse_api_allow_list(const std::string& text);

bool api_client_allowed(const std::vector<api_allow_entry>& table, uint32_t client_address);

// The address to bind: the single element's host when the text names exactly one host,
// otherwise every interface ("0.0.0.0"). Empty when nothing valid is listed.
std::string api_bind_address(const std::string& text);
