// TLS for stratum connections: handshake on a connected socket with peer verification or pinning.
#pragma once

#include <memory>
#include <string>

#include "net/stratum_ctx.h"

struct tls_handles {
  std::unique_ptr<ssl_ctx_st, ssl_context_deleter> context;
  std::unique_ptr<ssl_st, ssl_session_deleter> session;
};

// Runs the client handshake on a connected (non-blocking) socket for host: SNI, chain and name check
// against the system store plus --cert, or --tls-fingerprint pinning, or --no-tls-verify.
// False with a logged reason; the handles are only filled on success.
bool tls_client_handshake(int sock, const std::string& host, const char* label, tls_handles& out);

// Sends close_notify (once, without waiting) and frees the session and its context.
void tls_close(stratum_ctx* ctx);

// Lower-case hex SHA-256 of a DER certificate.
std::string tls_fingerprint_hex(const unsigned char* der, int der_len);

// Normalises a user-given fingerprint ("AB:cd:..." or "abcd...") to lower-case hex without separators.
std::string tls_normalise_fingerprint(const std::string& text);
