// TLS handshake with certificate verification, pinning and the unchecked mode.
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cctype>
#include <chrono>

#include "core/hex.h"
#include "core/log.h"
#include "core/settings.h"

// These deleters let unique_ptr free the session and context with the matching OpenSSL calls.
void ssl_session_deleter::operator()(ssl_st* ssl) const { SSL_free(ssl); }
void ssl_context_deleter::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

namespace {

// This is one budget for the whole handshake, shared by every poll in run_handshake rather than
// applied to each one.
constexpr int handshake_limit_ms = 30000;

struct x509_deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

std::string first_error_text() {
  // Only the earliest queued error is reported. The rest are cleared so a later message cannot
  // show stale errors.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  // The 16-byte buffer fits an IPv6 address. inet_pton returns 1 only when the whole text is a
  // literal of that family.
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string certificate_fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The fingerprint is the SHA-256 of the certificate: 32 bytes, or 64 hex digits. It is empty
  // when there is no certificate or the digest fails.
  if (!cert || X509_digest(cert, EVP_sha256(), digest, &length) != 1) return "";
  return bin2hex(digest, length);
}

// The handshake on a non-blocking socket: waits for the direction OpenSSL asks for, bounded overall.
bool run_handshake(SSL* ssl, int sock) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(handshake_limit_ms);
  while (true) {
    // The queue is cleared first so that SSL_get_error reflects only this SSL_connect call.
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) return true;
    int err = SSL_get_error(ssl, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      log_printf(LOG_ERR, "OpenSSL SSL_connect failed: %s", first_error_text().c_str());
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{sock, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    // left is recomputed on every pass, so retries cannot run past the deadline. A poll timeout
    // (0) or a poll error ends the handshake.
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      log_printf(LOG_ERR, "OpenSSL SSL_connect failed: %s", "handshake timed out");
      return false;
    }
  }
}

// Decides whether the peer is trusted; logs the reason and the way to trust it when not.
bool peer_accepted(SSL* ssl, const std::string& host, const char* label) {
  // get1 takes a reference of its own, which the unique_ptr releases.
  std::unique_ptr<X509, x509_deleter> cert(SSL_get1_peer_certificate(ssl));
  std::string fingerprint = certificate_fingerprint(cert.get());
  // With verification off, even a server that sent no certificate is accepted; the log line then
  // says "none".
  if (settings.no_tls_verify) {
    log_printf(LOG_WARNING,
               "[%s] TLS certificate of %s is NOT verified (--no-tls-verify): this connection can be "
               "intercepted (server SHA-256 fingerprint %s)",
               label, host.c_str(), fingerprint.empty() ? "none" : fingerprint.c_str());
    return true;
  }
  if (!cert) {
    log_printf(LOG_ERR, "[%s] TLS server %s sent no certificate", label, host.c_str());
    return false;
  }
  if (!settings.tls_fingerprint.empty()) {
    // A matching pin accepts the peer even when the chain or name check failed, because pinning
    // replaces SSL_get_verify_result entirely.
    if (tls_normalise_fingerprint(settings.tls_fingerprint) == fingerprint) return true;
    log_printf(LOG_ERR,
               "[%s] TLS certificate of %s does not match --tls-fingerprint: server SHA-256 fingerprint "
               "is %s",
               label, host.c_str(), fingerprint.c_str());
    return false;
  }
  // The verify result was computed during the handshake even under SSL_VERIFY_NONE. It includes
  // the host name or IP check set up in tls_client_handshake.
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return true;
  log_printf(LOG_ERR,
             "[%s] TLS certificate of %s could not be verified (%s); server SHA-256 fingerprint %s. "
             "To trust it, pass its CA or certificate with --cert=FILE or pin it with "
             "--tls-fingerprint=%s",
             label, host.c_str(), X509_verify_cert_error_string(result), fingerprint.c_str(),
             fingerprint.c_str());
  return false;
}

}  // namespace

std::string tls_fingerprint_hex(const unsigned char* der, int der_len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // der_len is passed as a size_t, so a caller must give a non-negative length.
  if (EVP_Digest(der, static_cast<size_t>(der_len), digest, &length, EVP_sha256(), nullptr) != 1)
    return "";
  return bin2hex(digest, length);
}

std::string tls_normalise_fingerprint(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Colons and spaces are dropped and letters are lowered, so "AB:cd" becomes "abcd". Any other
    // character is kept as it is.
    if (c == ':' || c == ' ') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

bool tls_client_handshake(int sock, const std::string& host, const char* label, tls_handles& out) {
  // Loading the error strings makes first_error_text return readable text rather than bare codes.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  std::unique_ptr<ssl_ctx_st, ssl_context_deleter> context(SSL_CTX_new(TLS_client_method()));
  if (!context) {
    log_printf(LOG_ERR, "OpenSSL SSL_CTX_new failed");
    return false;
  }
  // The system store is trusted first. A --cert file adds to it, and if that file fails to load,
  // the connection is aborted rather than made with fewer anchors.
  SSL_CTX_set_default_verify_paths(context.get());
  if (!settings.cert_file.empty() &&
      SSL_CTX_load_verify_locations(context.get(), settings.cert_file.c_str(), nullptr) != 1) {
    log_printf(LOG_ERR, "[%s] Cannot load the trusted certificate file %s: %s", label,
               settings.cert_file.c_str(), first_error_text().c_str());
    return false;
  }
  // Pools often close without close_notify; lines are only used once complete, so that is no truncation risk.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // This mode lets a retried SSL_write pass a buffer at a different address with the same content.
  SSL_CTX_set_mode(context.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::unique_ptr<ssl_st, ssl_session_deleter> session(SSL_new(context.get()));
  if (!session) {
    log_printf(LOG_ERR, "OpenSSL SSL_new failed");
    return false;
  }
  // The chain is checked during the handshake and judged afterwards, so the error can name the fingerprint.
  SSL_set_verify(session.get(), SSL_VERIFY_NONE, nullptr);
  // SNI must not carry an IP address, so a literal gets only the IP check against the certificate.
  // A name gets both SNI and the host name check.
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(session.get(), host.c_str());
    SSL_set1_host(session.get(), host.c_str());
  }
  SSL_set_fd(session.get(), sock);
  // On any failure here, the local unique_ptrs free the session and context, and out is left
  // untouched.
  if (!run_handshake(session.get(), sock)) return false;
  if (!peer_accepted(session.get(), host, label)) return false;
  out.context = std::move(context);
  out.session = std::move(session);
  return true;
}

void tls_close(stratum_ctx* ctx) {
  // ssl_io_lock keeps the shutdown from overlapping a read or write on the same session.
  mutex_lock io(ctx->ssl_io_lock);
  if (ctx->ssl) {
    ERR_clear_error();
    // SSL_shutdown is called once, without waiting for the peer's close_notify. The queue is
    // cleared on both sides so its errors do not reach a later first_error_text.
    SSL_shutdown(ctx->ssl.get());
    ERR_clear_error();
  }
  // The session is freed before the context it was created from.
  ctx->ssl.reset();
  ctx->ssl_ctx.reset();
}
