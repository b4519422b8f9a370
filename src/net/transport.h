// Line transport of a stratum connection: connect (TCP or TLS through libcurl), send and receive lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/stratum_ctx.h"

// Opens the connection to url ("stratum+tcp://host:port" or "stratum+tcps://host:port").
bool stratum_connect(stratum_ctx* ctx, const std::string& url);

// Sends one line followed by exactly one newline (none added when it already ends in one).
// Safe from several threads at once; fails at once when the socket cannot take the first byte.
bool stratum_send_line(stratum_ctx* ctx, const std::string& line);

// The next line without its newline; nothing on time-out, error, closed peer or an overlong line.
std::optional<std::string> stratum_recv_line(stratum_ctx* ctx);

// Raw bytes on a connected transport, for protocols framed on top of it (the node's websocket):
// all of data in one write where the socket takes it; false when not connected or on failure.
bool stratum_send_bytes(stratum_ctx* ctx, std::string_view data);
// Waits up to timeout_ms and reads what is there (one chunk) onto out: 1 read, 0 nothing yet,
// -1 closed or failed.
int stratum_recv_bytes(stratum_ctx* ctx, std::string& out, int timeout_ms);

// True when a whole line is already buffered (the next receive will not touch the socket).
bool stratum_line_buffered(const stratum_ctx* ctx);

// Waits up to timeout_ms for something to read (a buffered line, bytes held by TLS, a readable socket).
bool stratum_wait_readable(stratum_ctx* ctx, int timeout_ms);

// Closes the connection, empties the receive buffer and clears the session.
// Takes sock_lock and then work_lock: call it holding neither.
void stratum_disconnect(stratum_ctx* ctx);

// Shuts TLS down and clears the session and job state; leaves curl alone. Locks as above.
void stratum_reset(stratum_ctx* ctx);

// Called by stratum_reset for every connection (per-session lists kept elsewhere); set at start-up.
void stratum_add_reset_hook(void (*hook)(stratum_ctx* ctx));

// line with the connection's password (dump_secret) replaced by "***", for --protocol-dump.
std::string stratum_masked_line(stratum_ctx* ctx, const std::string& line);

// libcurl socket-option callback (keep-alive); shared with the HTTP clients.
int stratum_sockopt_keepalive(void* clientp, int fd, int purpose);

// Seconds a receive waits for data before giving up (60; tests shorten it).
extern int stratum_recv_timeout_seconds;
