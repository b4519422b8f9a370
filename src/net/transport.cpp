// Connect, send and receive for stratum connections; the socket is opened by libcurl and then used raw.
#include "net/transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include "core/thread_annotations.h"
#include "core/log.h"
#include "core/settings.h"
#include "net/resolver.h"
#include "net/tls.h"

// This is the whole budget of one stratum_recv_line call, shared by waiting and filling.
int stratum_recv_timeout_seconds = 60;

namespace {

// The chunk buffer is 2048 bytes, so a read of at most 2044 never fills it.
constexpr size_t read_chunk = 2044;
// Once part of a line is on the wire the rest must follow, or the pool sees a corrupted stream.
constexpr int finish_line_ms = 5000;

annotated_mutex reset_hooks_lock;
// The hooks run from stratum_reset in the order they were added. A hook added twice runs twice.
std::vector<void (*)(stratum_ctx*)> reset_hooks GUARDED_BY(reset_hooks_lock);

curl_socket_t open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  // SOCK_CLOEXEC keeps the socket out of child processes. clientp points at stratum_connect's
  // local sock, which receives the fd.
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  *static_cast<int*>(clientp) = fd;
  return fd;
}

// Callers multiply this by 1000 to compare it against millisecond budgets.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool poll_socket(int fd, short events, int timeout_ms) {
  if (fd < 0) return false;
  pollfd pfd{fd, events, 0};
  int rc;
  do {
    rc = poll(&pfd, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  // A hangup or error counts as ready, so the following read or write reports the failure instead
  // of waiting.
  return rc > 0 && (pfd.revents & (events | POLLHUP | POLLERR));
}

// host and port of "stratum+tcp(s)://host:port"; false for other forms.
bool split_host_port(const std::string& url, std::string& host, int& port, bool& tls) {
  static const std::string plain = "stratum+tcp://", secure = "stratum+tcps://";
  size_t start;
  if (url.rfind(secure, 0) == 0) {
    start = secure.size();
    tls = true;
  } else if (url.rfind(plain, 0) == 0) {
    start = plain.size();
    tls = false;
  } else {
    return false;
  }
  size_t colon = url.find(':', start);
  // A host longer than 255 characters, or a URL with no colon after the scheme, is refused.
  if (colon == std::string::npos || colon - start > 255) return false;
  host = url.substr(start, colon - start);
  // atoi turns a port that is not a number into 0.
  port = atoi(url.c_str() + colon + 1);
  return true;
}

// Closes TLS and the libcurl handle: the one place a connection is closed.
void close_locked(stratum_ctx* ctx) REQUIRES(ctx->sock_lock) {
  // The caller holds sock_lock, and tls_close then takes ssl_io_lock. That is the same order
  // stratum_connect uses when it publishes a connection.
  tls_close(ctx);
  // The fd was opened for the libcurl handle and is closed with it, so sock is only marked -1
  // here.
  ctx->curl.reset();
  ctx->sock = -1;
}

// Writes all of data on a TLS session; the first write may not wait, the rest may (bounded).
bool tls_write_all(stratum_ctx* ctx, std::string_view data) {
  // The lock is held for the whole write, so a read cannot interleave records on the same session.
  mutex_lock io(ctx->ssl_io_lock);
  SSL* ssl = ctx->ssl.get();
  if (!ssl) return false;
  auto start = std::chrono::steady_clock::now();
  while (true) {
    ERR_clear_error();
    // Partial-write mode is not enabled, so SSL_write either takes the whole buffer or reports a
    // retry with the same data.
    int rc = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (rc == static_cast<int>(data.size())) return true;
    int err = SSL_get_error(ssl, rc);
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
    // The 5000 ms budget counts from the first attempt. After 4200 ms, for example, only 800 ms
    // remain.
    int left = finish_line_ms - static_cast<int>(seconds_since(start) * 1000);
    if (left <= 0 || !poll_socket(ctx->sock, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left)) {
      // A record is half written; the session cannot continue.
      shutdown(ctx->sock, SHUT_RDWR);
      return false;
    }
  }
}

// The first poll waits 0 ms, so a socket with no send room fails at once with nothing sent and the
// stream intact.
bool plain_write_all(stratum_ctx* ctx, std::string_view data) {
  size_t sent = 0;
  auto start = std::chrono::steady_clock::now();
  while (sent < data.size()) {
    int wait_ms = 0;
    // Once some bytes are out, the poll waits up to the rest of the 5000 ms budget.
    if (sent > 0) wait_ms = std::max(0, finish_line_ms - static_cast<int>(seconds_since(start) * 1000));
    if (!poll_socket(ctx->sock, POLLOUT, wait_ms)) {
      if (sent > 0) shutdown(ctx->sock, SHUT_RDWR);  // half a line went out; the stream is broken
      return false;
    }
    // MSG_NOSIGNAL avoids SIGPIPE on this send, and MSG_DONTWAIT keeps it non-blocking even if the
    // fd blocks.
    ssize_t n = send(ctx->sock, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // A temporary error loops back to poll_socket. Before anything is sent, that poll waits 0
      // ms.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (sent > 0) shutdown(ctx->sock, SHUT_RDWR);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

enum class read_result { data, again, closed, failed };

// One read of at most read_chunk bytes into out.
read_result read_some(stratum_ctx* ctx, std::string& out, int& tls_want) {
  char chunk[2048] = {};
  if (ctx->ssl) {
    // The lock is held only for the read itself, not while the caller polls.
    mutex_lock io(ctx->ssl_io_lock);
    SSL* ssl = ctx->ssl.get();
    if (!ssl) return read_result::failed;
    ERR_clear_error();
    int n = SSL_read(ssl, chunk, read_chunk);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
      return read_result::data;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // tls_want tells the caller which direction to poll. A TLS read may need the socket to
      // become writable.
      tls_want = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      return read_result::again;
    }
    // With SSL_OP_IGNORE_UNEXPECTED_EOF, a peer that closes without close_notify also arrives here
    // as ZERO_RETURN, so it counts as closed rather than failed.
    if (err == SSL_ERROR_ZERO_RETURN) return read_result::closed;
    log_printf(LOG_ERR, "SSL_read error: %d", err);
    return read_result::failed;
  }
  if (ctx->sock < 0) return read_result::failed;
  ssize_t n = recv(ctx->sock, chunk, read_chunk, MSG_DONTWAIT);
  if (n > 0) {
    out.append(chunk, static_cast<size_t>(n));
    return read_result::data;
  }
  // A recv of 0 is an orderly close by the pool.
  if (n == 0) return read_result::closed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    tls_want = POLLIN;
    return read_result::again;
  }
  return read_result::failed;
}

void grow_sockbuf(stratum_ctx* ctx, size_t new_length) {
  if (new_length + 1 >= ctx->sockbuf_size) {
    // new_length + 1 is rounded up to the next multiple of sockbuf_step strictly above it. A need
    // of 2.2 steps reserves 3 steps, and an exact 2 steps also reserves 3.
    ctx->sockbuf_size = ((new_length + 1) / sockbuf_step + 1) * sockbuf_step;
    ctx->sockbuf.reserve(ctx->sockbuf_size);
  }
}

}  // namespace

int stratum_sockopt_keepalive(void*, int fd, int) {
  // The first probe goes out after 50 s idle, then one every 50 s. After 3 unanswered probes the
  // connection drops, so a dead peer is found after about 200 s.
  int on = 1, count = 3, idle = 50, interval = 50;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)))
    return CURL_SOCKOPT_ERROR;
  return CURL_SOCKOPT_OK;
}

void stratum_add_reset_hook(void (*hook)(stratum_ctx* ctx)) {
  mutex_lock guard(reset_hooks_lock);
  reset_hooks.push_back(hook);
}

bool stratum_connect(stratum_ctx* ctx, const std::string& url) {
  // A pool that closes while we write must give an error, not end the process.
  static std::once_flag ignore_sigpipe;
  // The handler is installed once per process, however many connections are made.
  std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });

  {
    mutex_lock guard(ctx->sock_lock);
    // Any earlier connection is closed and its buffered text dropped, so old lines cannot reach
    // the new session. sockbuf_size is 0 only on the first connect.
    close_locked(ctx);
    if (ctx->sockbuf_size == 0) ctx->sockbuf_size = sockbuf_step;
    ctx->sockbuf.reserve(ctx->sockbuf_size);
    ctx->sockbuf.clear();
  }
  // Reconnects pass ctx->url itself, and the address check skips that self-assignment.
  if (&url != &ctx->url) ctx->url = url;
  size_t scheme_end = ctx->url.find("://");
  ctx->curl_url = "http" + (scheme_end == std::string::npos ? ctx->url : ctx->url.substr(scheme_end));

  curl_handle handle(curl_easy_init());
  CURL* curl = handle.get();
  if (!curl) {
    log_printf(LOG_ERR, "CURL initialization failed");
    return false;
  }
  std::string host;
  int port = 0;
  bool tls = ctx->url.rfind("stratum+tcps://", 0) == 0;
  curl_list resolve;
  if (split_host_port(ctx->url, host, port, tls)) {
    // The entry "host:port:address" makes libcurl use this resolver's answer. If resolving fails,
    // there is no entry and libcurl resolves the host itself.
    if (auto address = resolve_host(host)) {
      char entry[512];
      snprintf(entry, sizeof(entry), "%s:%d:%s", host.c_str(), port, address->c_str());
      resolve.reset(curl_slist_append(nullptr, entry));
    }
  }
  int sock = -1;
  ctx->curl_err_str[0] = 0;
  curl_easy_setopt(curl, CURLOPT_URL, ctx->curl_url.c_str());
  // These options force a new connection, set a 30 s connect limit and avoid libcurl's
  // signal-based timeouts in threads.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, ctx->curl_err_str);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  // If a proxy is configured, the stream is tunnelled with CONNECT so raw stratum bytes pass
  // through.
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, stratum_sockopt_keepalive);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &sock);
  // With CONNECT_ONLY, libcurl stops once connected and sends no HTTP request; the socket is then
  // used directly.
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get());
  CURLcode rc = curl_easy_perform(curl);
  curl_socket_t active = CURL_SOCKET_BAD;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &active);
  // The resolve list is freed once curl_easy_perform has finished with it.
  resolve.reset();
  if (rc != CURLE_OK || active == CURL_SOCKET_BAD) {
    // libcurl's own error text is kept when present; otherwise the generic text for rc is used.
    if (!ctx->curl_err_str[0]) snprintf(ctx->curl_err_str, sizeof(ctx->curl_err_str), "%s", curl_easy_strerror(rc));
    log_printf(LOG_ERR, "Stratum connection failed: %s", ctx->curl_err_str);
    return false;
  }

  tls_handles handles;
  // The handshake runs before ctx owns the handle. On failure, the local handle closes the socket
  // when this function returns.
  if (tls && !tls_client_handshake(active, host, ctx->label(), handles)) {
    // Never fall back to plain text on a socket the pool expects TLS on.
    return false;
  }
  {
    // Locks are taken in the order sock_lock then ssl_io_lock. All four fields are published
    // together, so a sender never sees the socket without its TLS session.
    mutex_lock guard(ctx->sock_lock);
    mutex_lock io(ctx->ssl_io_lock);
    ctx->curl = std::move(handle);
    ctx->sock = active;
    ctx->ssl_ctx = std::move(handles.context);
    ctx->ssl = std::move(handles.session);
  }
  // In XEL mode, a fee connection's log line omits the URL.
  const bool devfee_label = modes.xel_mode && ctx->role == connection_role::fee;
  if (!tls) {
    if (devfee_label)
      log_printf(LOG_INFO, "[%s] Successfully established non-TLS connection to DevFee Stratum",
                 ctx->label());
    else
      log_printf(LOG_INFO, "[%s] Successfully established non-TLS connection to stratum server: %s",
                 ctx->label(), ctx->url.c_str());
  } else if (devfee_label) {
    log_printf(LOG_INFO, "[%s] Successfully established TLS connection to stratum", ctx->label());
  } else {
    log_printf(LOG_INFO, "[%s] Successfully established TLS connection to stratum server: %s",
               ctx->label(), ctx->url.c_str());
  }
  return true;
}

std::string stratum_masked_line(stratum_ctx* ctx, const std::string& line) {
  std::string secret;
  {
    mutex_lock guard(ctx->sock_lock);
    secret = ctx->dump_secret;
  }
  std::string shown = line;
  if (secret.empty()) return shown;
  // The search resumes 5 characters after the match, which is the length of "\"***\"", so the
  // replacement is never matched again. The secret is copied under sock_lock first.
  for (size_t at = shown.find(secret); at != std::string::npos; at = shown.find(secret, at + 5))
    shown.replace(at, secret.size(), "\"***\"");
  return shown;
}

bool stratum_send_line(stratum_ctx* ctx, const std::string& line) {
  if (settings.opt_protocol)
    log_printf(LOG_DEBUG, "[%s] > %s", ctx->label(), stratum_masked_line(ctx, line).c_str());
  // One write per line: some pools close the connection on a line split over two reads.
  std::string data = line;
  // A missing newline is added. A line that already ends in '\n' is sent unchanged.
  if (data.empty() || data.back() != '\n') data.push_back('\n');
  mutex_lock guard(ctx->sock_lock);
  // With no connection, this returns false and sends nothing.
  if (!ctx->curl || ctx->sock < 0) return false;
  if (ctx->ssl) return tls_write_all(ctx, data);
  return plain_write_all(ctx, data);
}

// Unlike stratum_send_line, no newline is added and nothing is logged.
bool stratum_send_bytes(stratum_ctx* ctx, std::string_view data) {
  mutex_lock guard(ctx->sock_lock);
  if (!ctx->curl || ctx->sock < 0) return false;
  if (ctx->ssl) return tls_write_all(ctx, data);
  return plain_write_all(ctx, data);
}

// The result is 1 when data was appended, 0 when nothing arrived in time or a retry is needed, and
// -1 when closed, failed or not connected.
int stratum_recv_bytes(stratum_ctx* ctx, std::string& out, int timeout_ms) {
  if (ctx->sock < 0) return -1;
  if (!stratum_wait_readable(ctx, timeout_ms)) return 0;
  int want = POLLIN;
  switch (read_some(ctx, out, want)) {
    case read_result::data:
      return 1;
    case read_result::again:
      return 0;
    default:
      return -1;
  }
}

bool stratum_line_buffered(const stratum_ctx* ctx) {
  return ctx->sockbuf.find('\n') != std::string::npos;
}

bool stratum_wait_readable(stratum_ctx* ctx, int timeout_ms) {
  if (stratum_line_buffered(ctx)) return true;
  if (ctx->ssl) {
    mutex_lock io(ctx->ssl_io_lock);
    // Decrypted bytes held inside OpenSSL are invisible to poll, so they are checked here.
    if (ctx->ssl && SSL_pending(ctx->ssl.get()) > 0) return true;
  }
  // Waiting happens outside every lock, so a sender is never held up by a quiet pool.
  return poll_socket(ctx->sock, POLLIN, timeout_ms);
}

namespace {
enum class fill_result { line, partial, failed };

// Reads until sockbuf holds a newline; partial when the time since start ran out first.
fill_result fill_sockbuf(stratum_ctx* ctx, std::chrono::steady_clock::time_point start) {
  // The limit counts from the start given by stratum_recv_line, so waiting and filling share one
  // budget.
  const int limit_ms = stratum_recv_timeout_seconds * 1000;
  while (!stratum_line_buffered(ctx)) {
    int left_ms = limit_ms - static_cast<int>(seconds_since(start) * 1000);
    if (left_ms <= 0) return fill_result::partial;
    std::string received;
    int want = POLLIN;
    read_result r = read_some(ctx, received, want);
    if (r == read_result::again) {
      // Each wait lasts at most 1 s, so the deadline is rechecked at least once a second.
      poll_socket(ctx->sock, static_cast<short>(want), std::min(left_ms, 1000));
      continue;
    }
    if (r != read_result::data) {
      log_printf(LOG_ERR, "stratum_recv_line failed");
      return fill_result::failed;
    }
    grow_sockbuf(ctx, ctx->sockbuf.size() + received.size());
    ctx->sockbuf += received;
    // find returns npos when there is no newline, which is larger than any limit. The connection
    // is dropped only when more than stratum_max_line bytes are buffered and the first newline
    // lies beyond that.
    if (ctx->sockbuf.size() > stratum_max_line && ctx->sockbuf.find('\n') > stratum_max_line) {
      log_printf(LOG_ERR, "[%s] Pool sent a line longer than %zu bytes; dropping the connection",
                 ctx->label(), stratum_max_line);
      // stratum_disconnect also resets the session and runs the reset hooks.
      stratum_disconnect(ctx);
      return fill_result::failed;
    }
  }
  return fill_result::line;
}

bool blank_line(const std::string& line) {
  // An empty line, or one with only spaces, tabs or a CR from a CRLF ending, counts as blank.
  return line.find_first_not_of(" \t\r") == std::string::npos;
}
}  // namespace

std::optional<std::string> stratum_recv_line(stratum_ctx* ctx) {
  // A line already buffered is still delivered even when the socket is closed.
  if (!stratum_line_buffered(ctx) && ctx->sock < 0) {
    log_printf(LOG_ERR, "stratum_recv_line failed");  // not connected: nothing will ever arrive
    return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  // Empty lines (keep-alives of some pools) are skipped, never taken as the end of the connection.
  for (;;) {
    if (!stratum_line_buffered(ctx)) {
      const int left_ms = stratum_recv_timeout_seconds * 1000 - static_cast<int>(seconds_since(start) * 1000);
      if (left_ms <= 0 || !stratum_wait_readable(ctx, left_ms)) {
        log_printf(LOG_ERR, "stratum_recv_line timed out");
        return std::nullopt;
      }
      // On partial, the loop goes on with no newline in sockbuf, and the whole fragment is taken
      // below.
      if (fill_sockbuf(ctx, start) == fill_result::failed) return std::nullopt;
    }
    size_t end = ctx->sockbuf.find('\n');
    std::string line = ctx->sockbuf.substr(0, end);
    // The text is removed through the newline. With no newline, the whole buffer is taken, so a
    // fragment left at timeout is returned if it is not blank.
    ctx->sockbuf.erase(0, end == std::string::npos ? std::string::npos : end + 1);
    if (blank_line(line)) {
      if (end == std::string::npos) {  // only a partial blank line when the time ran out
        log_printf(LOG_ERR, "stratum_recv_line timed out");
        return std::nullopt;
      }
      continue;
    }
    if (settings.opt_protocol)
      log_printf(LOG_DEBUG, "[%s] < %s", ctx->label(), stratum_masked_line(ctx, line).c_str());
    return line;
  }
}

void stratum_disconnect(stratum_ctx* ctx) {
  {
    mutex_lock guard(ctx->sock_lock);
    // sock_lock is released before stratum_reset, which takes it again itself.
    close_locked(ctx);
    ctx->sockbuf.clear();
  }
  stratum_reset(ctx);
}

void stratum_reset(stratum_ctx* ctx) {
  {
    mutex_lock guard(ctx->sock_lock);
    // After stratum_disconnect the session is already gone, and tls_close only resets empty
    // pointers.
    tls_close(ctx);
  }
  ctx->curl_url.clear();
  {
    // All per-session job and extranonce state is cleared together under work_lock.
    mutex_lock guard(ctx->work_lock);
    ctx->session_id.clear();
    ctx->xnonce1.clear();
    ctx->xnonce1_size = 0;
    ctx->xnonce2_size = 0;
    ctx->next_diff = 0;
    ctx->sharediff = 0;
    ctx->block_height = 0;
    ctx->xelis_ready = false;
    memset(ctx->xel_worker, 0, sizeof(ctx->xel_worker));
    memset(ctx->miner_work, 0, sizeof(ctx->miner_work));
    memset(ctx->vek_extranonce, 0, sizeof(ctx->vek_extranonce));
    ctx->vek_job_ready = false;
    memset(ctx->vek_job_id, 0, sizeof(ctx->vek_job_id));
    ctx->vek_target.fill(0);
    ctx->vek_header.fill(0);
    ctx->vek_header_len = 0;
    ctx->refused_job_id.clear();
    ctx->job = stratum_job{};
  }
  // Submits still waiting when a session ends can get no verdict any more (the next session
  // numbers its jobs afresh, so they are not sent again): say so, or they would vanish unseen.
  if (const int lost = ctx->awaiting_verdicts.exchange(0); lost > 0)
    log_printf(LOG_WARNING, "[%s] %d share(s) sent on the lost connection got no verdict", ctx->label(),
               lost);
  // Bumping the serial marks everything after this point as a new session.
  ctx->session_serial.fetch_add(1);
  std::vector<void (*)(stratum_ctx*)> hooks;
  {
    mutex_lock guard(reset_hooks_lock);
    // The hooks are copied so they run without reset_hooks_lock held, and a hook may call
    // stratum_add_reset_hook without deadlock.
    hooks = reset_hooks;
  }
  for (auto hook : hooks) hook(ctx);
}
