// Socket and TLS I/O of one pool connection.
#include "pool_stream.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

ssl_ctx_ptr make_tls_server_context(const std::string& cert_file, const std::string& key_file, std::string& error) {
  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    error = "SSL_CTX_new failed";
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    error = std::string("cannot load certificate or key: ") + text;
    return nullptr;
  }
  // Writes are retried with the same buffer after a would-block, possibly from a new address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

pool_stream::pool_stream(int fd, SSL_CTX* tls) : fd_(fd) {
  if (tls) {
    ssl_ = SSL_new(tls);
    if (ssl_) SSL_set_fd(ssl_, fd_);
  }
}

pool_stream::~pool_stream() {
  if (ssl_) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  close(fd_);
}

bool pool_stream::wait_for(short events, int timeout_ms) {
  pollfd p{fd_, events, 0};
  int rc = poll(&p, 1, timeout_ms);
  return rc > 0;
}

bool pool_stream::handshake(int timeout_ms, std::string& error) {
  if (!ssl_) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    ERR_clear_error();
    int rc = SSL_accept(ssl_);
    if (rc == 1) return true;
    int why = SSL_get_error(ssl_, rc);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if ((why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) || left.count() <= 0) {
      char text[256] = "time-out";
      if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
      error = text;
      return false;
    }
    wait_for(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left.count()));
  }
}

int pool_stream::read_some(char* buffer, int size, int timeout_ms) {
  if (!ssl_ || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, timeout_ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    if (rc == 0) return 0;
  }
  if (ssl_) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buffer, size);
    if (n > 0) return n;
    int why = SSL_get_error(ssl_, n);
    return why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  ssize_t n = recv(fd_, buffer, static_cast<size_t>(size), 0);
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

bool pool_stream::write_all(std::string_view data) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!data.empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int why = SSL_get_error(ssl_, n);
      if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) return false;
      wait_for(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 100);
      continue;
    }
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      wait_for(POLLOUT, 100);
    } else {
      return false;
    }
  }
  return true;
}
