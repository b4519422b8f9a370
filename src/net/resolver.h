// A small DNS client: one A-record query over UDP to the resolv.conf servers, then a fallback server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Dotted IPv4 address of host, or nothing (callers then let the system resolver try).
// An IPv4 literal is returned as it is, and "localhost" names as 127.0.0.1, without a query.
std::optional<std::string> resolve_host(const std::string& host);

// One query to one server (IPv4 text, port 53); nothing on any failure or time-out.
std::optional<std::string> dns_lookup_with_server(const std::string& host, const std::string& server);

// The server asked when resolv.conf gives no answer: $VEK_DNS_FALLBACK, else a public resolver.
// An empty value of VEK_DNS_FALLBACK disables the fallback.
std::optional<std::string> dns_fallback_server();

// The first A record of a reply's answer section, which starts at answers_at (just past the
// question); nothing when there is none or the records run past len. The reply holds at least the
// 12-byte header (len >= 12). Used by dns_lookup_with_server; exposed for tests.
std::optional<std::string> dns_parse_answers(const uint8_t* reply, size_t len, size_t answers_at);
