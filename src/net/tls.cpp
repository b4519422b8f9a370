// TLS handshake with certificate verification, pinning and the unchecked mode.
#include "net/tls.h"

#include <openssl/ssl.h>

void ssl_session_deleter::operator()(ssl_st* ssl) const { SSL_free(ssl); }
void ssl_context_deleter::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }
