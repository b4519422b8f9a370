// TLS for stratum connections: handshake on a connected socket with peer verification or pinning.
#pragma once

#include <string>

#include "net/stratum_ctx.h"

// Runs the client handshake on ctx->sock for host (SNI and name check); false with a logged reason.
bool tls_handshake(stratum_ctx* ctx, const std::string& host);

// Lower-case hex SHA-256 of a DER certificate, and the same with colons between bytes.
std::string tls_fingerprint_hex(const unsigned char* der, int der_len);

// Normalises a user-given fingerprint ("AB:cd:..." or "abcd...") to lower-case hex without colons.
std::string tls_normalise_fingerprint(const std::string& text);
