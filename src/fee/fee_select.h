// The pieces of fee pool selection that tests drive directly.
#pragma once

#include <optional>
#include <string>

// One HTTPS GET with certificate verification (system store, or ca_file when not empty), a 30 s
// limit and a 64 KiB body cap. resolve_entry is a "host:port:address" pin or empty.
std::optional<std::string> fetch_candidate_list(const std::string& url, const std::string& ca_file,
                                                const std::string& resolve_entry);

// Milliseconds a TCP connect to ipv4:port took, or -1 when it failed (bounded wait).
int measure_connect_latency(const std::string& ipv4, int port);
