// Serving loop of the API: one poll over the listening socket and every open client, so a silent
// client never holds up another; raw or WebSocket replies.
#include "monitor/api_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "monitor/api_hooks.h"
#include "monitor/api_http.h"
#include "monitor/api_request.h"
#include "monitor/http_request.h"

namespace {

constexpr const char* unavailable = " - API will not be available";

bool sleep_while_running(int seconds) {
  for (int i = 0; i < seconds * 10; i++) {
    if (!keep_running.load(std::memory_order_relaxed)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The text protocol keeps what it always answered: a first read that is no HTTP request line, and
// an HTTP GET of one of its commands or with a WebSocket upgrade.
bool for_text_protocol(const http_request& http, const std::string& received) {
  if (http.status == http_parse_status::not_http) return true;
  if (http.method != "GET") return false;
  return http.upgrade || api_http_is_text_command(received.data(), received.size());
}

}  // namespace

api_server::api_server(api_server_config config, api_environment env)
    : config_(std::move(config)),
      env_(env),
      reply_(std::make_unique<api_reply_buffer>()),
      history_(env.history_capacity) {
  env_.remote_allowed = config_.remote;
}

api_server::~api_server() {
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool api_server::open() {
  allowed_ = parse_api_allow_list(config_.address_text);
  if (allowed_.empty())
    log_printf(LOG_WARNING, "API not running (no valid IPs specified)%s", unavailable);

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    log_printf(LOG_ERR, "API initialisation failed (%s)%s", strerror(errno), unavailable);
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(config_.port));
  std::string bind_text = api_bind_address(config_.address_text);
  if (bind_text.empty() || inet_pton(AF_INET, bind_text.c_str(), &address.sin_addr) != 1) {
    log_printf(LOG_ERR, "API initialisation 2 failed (%s)%s", "no valid address to listen on",
               unavailable);
    return false;
  }
  int yes = 1;
  if (setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
    log_printf(LOG_DEBUG, "API setsockopt SO_REUSEADDR failed (ignored): %s", strerror(errno));

  auto first_try = std::chrono::steady_clock::now();
  while (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    auto waited = std::chrono::steady_clock::now() - first_try;
    if (waited > std::chrono::seconds(config_.bind_give_up_seconds) || !keep_running.load()) {
      log_printf(LOG_WARNING, "API bind to port %d failed (%s)%s", config_.port, strerror(error),
                 unavailable);
      return false;
    }
    if (!config_.quiet || config_.debug)
      log_printf(LOG_WARNING, "API bind to port %d failed - trying again in 20sec", config_.port);
    if (!sleep_while_running(config_.bind_retry_seconds)) return false;
  }
  if (listen(listen_fd_, 10) != 0) {
    log_printf(LOG_ERR, "API initialisation 3 failed (%s)%s", strerror(errno), unavailable);
    return false;
  }
  socklen_t length = sizeof address;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
  return true;
}

using api_clock = std::chrono::steady_clock;

bool api_server::accept_client() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EPROTO) return true;
    log_printf(LOG_ERR, "API failed (%s)%s", strerror(errno), unavailable);
    return false;
  }
  uint32_t client_address = ntohl(peer.sin_addr.s_addr);
  bool allowed = api_client_allowed(allowed_, client_address);
  if (config_.debug && config_.protocol_dump) {
    in_addr in{htonl(client_address)};
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &in, text, sizeof text);
    log_printf(LOG_DEBUG, "API: connection from %s - %s", text, allowed ? "Accepted" : "Ignored");
  }
  if (!allowed) {
    close(fd);
    return true;
  }
  if (clients_.size() >= std::max<size_t>(config_.max_connections, 1)) {
    // At the bound, the oldest client that has not yet asked anything makes room (clients are kept
    // in arrival order); one that is being answered is only dropped when every slot is answering.
    size_t victim = 0;
    for (size_t i = 0; i < clients_.size(); i++)
      if (clients_[i].reply.empty()) {
        victim = i;
        break;
      }
    drop_client(victim);
  }
  client c;
  c.fd = fd;
  c.deadline = api_clock::now() + std::chrono::milliseconds(config_.receive_timeout_ms);
  clients_.push_back(std::move(c));
  return true;
}

bool api_server::receive_request(client& c) {
  // The first read is the text protocol's one read of at most api_request_max bytes; an HTTP
  // request for a page may go on until its blank line, within http_header_max.
  const bool first = c.received.empty();
  char request_bytes[http_header_max + 1];
  const size_t room = first ? api_request_max : http_header_max + 1 - c.received.size();
  ssize_t n = recv(c.fd, request_bytes, room, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) return false;  // error or closed before a request
  c.received.append(request_bytes, static_cast<size_t>(n));
  http_request http = parse_http_request(c.received.data(), c.received.size());
  if (first && for_text_protocol(http, c.received))
    return answer_text(c, c.received.data(), c.received.size());
  if (http.status == http_parse_status::incomplete) return true;  // until the deadline
  if (http.status == http_parse_status::complete && http.method == "GET" && http.upgrade)
    return answer_text(c, c.received.data(), std::min(c.received.size(), api_request_max));
  c.reply = api_http_answer(http, env_, history_);
  c.received.clear();
  c.deadline = api_clock::now() + std::chrono::milliseconds(config_.receive_timeout_ms);
  return send_reply(c);
}

bool api_server::answer_text(client& c, const char* data, size_t length) {
  api_request request = parse_api_request(data, length);
  c.received.clear();
  if (config_.debug && config_.protocol_dump)
    log_printf(LOG_DEBUG, "API: exec command %s(%s)", request.command.c_str(),
               request.parameter.c_str());

  api_outcome outcome = api_run_command(request, env_, *reply_);
  if (outcome == api_outcome::ignore) return false;
  std::string reply(reply_->text(), reply_->size());
  if (request.websocket_key.empty()) {
    c.reply = raw_reply(reply);
  } else {
    if (config_.protocol_dump)
      log_printf(LOG_DEBUG, "clientkey: %s", request.websocket_key.c_str());
    c.reply = websocket_reply(request.websocket_key, reply);
  }
  c.quit_after = outcome == api_outcome::quit;
  c.deadline = api_clock::now() + std::chrono::milliseconds(config_.receive_timeout_ms);
  return send_reply(c);  // usually the whole reply fits the socket buffer at once
}

void api_server::sample_history() {
  api_history_sample sample;
  if (env_.summary) sample.uptime_s = env_.summary().uptime;
  double cpu = 0;
  if (env_.thread_rates)
    for (double rate : env_.thread_rates()) cpu += rate / 1000.0;
  sample.khs.push_back(cpu);
  if (env_.gpus)
    for (const api_gpu_values& gpu : env_.gpus()) sample.khs.push_back(gpu.khs);
  history_.add(std::move(sample));
  next_sample_ = api_clock::now() + std::chrono::seconds(std::max(env_.history_interval_s, 1));
}

bool api_server::send_reply(client& c) {
  while (c.sent < c.reply.size()) {
    ssize_t n = send(c.fd, c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // wait for room
    if (n <= 0) return false;                                             // the client went away
    c.sent += static_cast<size_t>(n);
  }
  return false;  // all sent: the connection ends here
}

int api_server::poll_timeout_ms() const {
  int wait_ms = 200;  // wakes now and then to notice a stop
  auto now = api_clock::now();
  for (const client& c : clients_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
    wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, wait_ms));
  }
  return wait_ms;
}

void api_server::drop_client(size_t index) {
  close(clients_[index].fd);
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool api_server::serve(const std::atomic<bool>& stop) {
  bool quit = false;
  bool failed = false;
  std::vector<pollfd> waiting;
  sample_history();
  while (!quit && !failed && !stop.load() && keep_running.load(std::memory_order_relaxed)) {
    if (api_clock::now() >= next_sample_) sample_history();
    waiting.assign(1, pollfd{listen_fd_, POLLIN, 0});
    for (const client& c : clients_)
      waiting.push_back(pollfd{c.fd, static_cast<short>(c.reply.empty() ? POLLIN : POLLOUT), 0});
    int ready = poll(waiting.data(), waiting.size(), poll_timeout_ms());
    if (ready < 0 && errno != EINTR) {
      log_printf(LOG_ERR, "API failed (%s)%s", strerror(errno), unavailable);
      break;
    }
    auto now = api_clock::now();
    for (size_t i = clients_.size(); i-- > 0;) {  // backwards: dropping keeps earlier indexes
      client& c = clients_[i];
      bool keep = now < c.deadline;
      if (ready > 0 && waiting[i + 1].revents != 0)
        keep = c.reply.empty() ? receive_request(c) : send_reply(c);
      if (keep) continue;
      quit = quit || c.quit_after;
      drop_client(i);
    }
    if (!quit && ready > 0 && (waiting[0].revents & POLLIN) != 0) failed = !accept_client();
  }
  while (!clients_.empty()) drop_client(clients_.size() - 1);
  return quit;
}

void api_thread(thread_info* thr) {
  pthread_setname_np(pthread_self(), "API THREAD");
  api_note_start_time();
  api_server_config config;
  config.address_text = settings.api_host;
  config.port = settings.api_port;
  config.remote = settings.api_remote;
  config.debug = settings.opt_debug;
  config.protocol_dump = settings.opt_protocol;
  config.quiet = settings.opt_quiet;
  api_environment env;
  env.summary = api_live_summary;
  env.thread_rates = api_live_thread_rates;
  env.gpus = api_live_gpus;
  env.switch_pool = api_switch_pool;
  bool quit = false;
  if (sleep_while_running(1)) {
    auto server = std::make_unique<api_server>(config, env);
    static const std::atomic<bool> never{false};
    if (server->open()) quit = server->serve(never);
    server.reset();  // the listening socket and the reply buffer go before the exit path
  }
  if (thr != nullptr && thr->queue != nullptr) queue_freeze(thr->queue);
  if (quit) cleanup_and_exit(1);
}

int start_api_thread() {
  if (settings.api_port == 0) return 0;
  thread_info* slot = &thr_info[slot_api(thread_count)];
  slot->id = slot_api(thread_count);
  if (slot->queue == nullptr && !slot_create_queue(slot)) return -1;
  int rc = start_thread(slot, api_thread);
  if (rc != 0) log_printf(LOG_ERR, "api thread create failed");
  return rc;
}
