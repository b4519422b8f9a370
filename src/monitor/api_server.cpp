// Accept loop of the API: one short-lived connection at a time, raw or WebSocket replies.
#include "monitor/api_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "monitor/api_hooks.h"
#include "monitor/api_request.h"

namespace {

constexpr const char* unavailable = " - API will not be available";

void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away or stopped reading: nothing more to do
    sent += static_cast<size_t>(n);
  }
}

void set_timeouts(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sleep_while_running(int seconds) {
  for (int i = 0; i < seconds * 10; i++) {
    if (!keep_running.load(std::memory_order_relaxed)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace

api_server::api_server(api_server_config config, api_environment env)
    : config_(std::move(config)), env_(env), reply_(std::make_unique<api_reply_buffer>()) {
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

bool api_server::handle_connection(int fd, uint32_t client_address) {
  bool allowed = api_client_allowed(allowed_, client_address);
  if (config_.debug && config_.protocol_dump) {
    in_addr in{htonl(client_address)};
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &in, text, sizeof text);
    log_printf(LOG_DEBUG, "API: connection from %s - %s", text, allowed ? "Accepted" : "Ignored");
  }
  if (!allowed) return false;

  set_timeouts(fd, config_.receive_timeout_ms);
  char request_bytes[api_request_max + 1];
  ssize_t n;
  do {
    n = recv(fd, request_bytes, api_request_max, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;  // error, time-out or nothing sent
  api_request request = parse_api_request(request_bytes, static_cast<size_t>(n));
  if (config_.debug && config_.protocol_dump)
    log_printf(LOG_DEBUG, "API: exec command %s(%s)", request.command.c_str(),
               request.parameter.c_str());

  api_outcome outcome = api_run_command(request, env_, *reply_);
  if (outcome == api_outcome::ignore) return false;
  std::string reply(reply_->text(), reply_->size());
  if (request.websocket_key.empty()) {
    send_all(fd, raw_reply(reply));
  } else {
    if (config_.protocol_dump)
      log_printf(LOG_DEBUG, "clientkey: %s", request.websocket_key.c_str());
    send_all(fd, websocket_reply(request.websocket_key, reply));
  }
  return outcome == api_outcome::quit;
}

bool api_server::serve(const std::atomic<bool>& stop) {
  while (!stop.load() && keep_running.load(std::memory_order_relaxed)) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    int ready = poll(&waiting, 1, 200);  // wakes now and then to notice a stop
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    sockaddr_in client{};
    socklen_t length = sizeof client;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&client), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EPROTO) continue;
      log_printf(LOG_ERR, "API failed (%s)%s", strerror(errno), unavailable);
      return false;
    }
    bool quit = handle_connection(fd, ntohl(client.sin_addr.s_addr));
    close(fd);
    if (quit) return true;
  }
  return false;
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
