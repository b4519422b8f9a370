// One accepted connection's byte stream: a non-blocking socket, optionally under a TLS session.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_free_fn {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free_fn>;

// A TLS server context from PEM files; null with a reason in error.
ssl_ctx_ptr make_tls_server_context(const std::string& cert_file, const std::string& key_file, std::string& error);

class pool_stream {
 public:
  // Takes the socket; tls may be null (plain TCP).
  pool_stream(int fd, SSL_CTX* tls);
  ~pool_stream();
  pool_stream(const pool_stream&) = delete;
  pool_stream& operator=(const pool_stream&) = delete;

  // TLS server handshake within timeout_ms (plain: true at once).
  bool handshake(int timeout_ms, std::string& error);
  // Waits up to timeout_ms for bytes: >0 bytes read, 0 nothing yet, -1 closed or failed.
  int read_some(char* buffer, int size, int timeout_ms);
  // Writes all bytes, in one write call whenever the socket takes them; false on failure.
  bool write_all(std::string_view data);
  bool is_tls() const { return ssl_ != nullptr; }

 private:
  bool wait_for(short events, int timeout_ms);
  int fd_;
  SSL* ssl_ = nullptr;
};
