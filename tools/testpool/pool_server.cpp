// Listener, accept loop and control input of the test pool.
#include "pool_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/log.h"

pool_server::pool_server(const pool_config& config)
    : config_(config), shared_{config_, control_, record_, stop_} {
  control_.difficulty.store(config_.difficulty);
}

pool_server::~pool_server() {
  stop_.store(true);
  for (auto& t : sessions_)
    if (t.joinable()) t.join();
  close_listener();
}

bool pool_server::start(std::string& error) {
  if (!config_.tls_cert.empty()) {
    tls_ = make_tls_server_context(config_.tls_cert, config_.tls_key, error);
    if (!tls_) return false;
  }
  if (!record_.open(config_.record_path)) {
    error = "cannot create record file " + config_.record_path + ": " + std::strerror(errno);
    return false;
  }
  if (!config_.control_file.empty()) {
    // Commands written before the start count; create the file so writers can append.
    int fd = ::open(config_.control_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = "cannot open control file " + config_.control_file + ": " + std::strerror(errno);
      return false;
    }
    ::close(fd);
  }
  return open_listener(error);
}

bool pool_server::open_listener(std::string& error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_ ? port_ : config_.port));
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port_ ? port_ : config_.port) + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  return true;
}

void pool_server::close_listener() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void pool_server::accept_pending() {
  while (listen_fd_ >= 0) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    std::string name = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
    int number = ++connections_;
    if (config_.verbose) log_printf(LOG_INFO, "[conn %d] accepted from %s", number, name.c_str());
    // The listener closes before the session starts, so no reply of this connection can reach its
    // client while new connections are still taken.
    int limit = config_.script.stop_listening_after_connections;
    if (limit > 0 && connections_ >= limit) {
      record_.event(0, "stop_listening");
      close_listener();
    }
    auto stream = std::make_unique<pool_stream>(fd, tls_.get());
    sessions_.emplace_back([this, number, name, s = std::move(stream)]() mutable {
      pool_session session(number, shared_, std::move(s), name);
      session.run();
    });
  }
}

void pool_server::execute(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  std::string error;
  auto command = parse_control_command(line, error);
  if (!command) {
    log_printf(LOG_WARNING, "control: %s", error.c_str());
    return;
  }
  switch (command->kind) {
    case control_kind::silent: control_.silent.store(true); break;
    case control_kind::talk: control_.silent.store(false); break;
    case control_kind::split: control_.split_delay_ms.store(static_cast<int>(command->number)); break;
    case control_kind::reject: control_.set_reject(command->code, command->text); break;
    case control_kind::accept: control_.set_reject(0, ""); break;
    case control_kind::difficulty: control_.difficulty.store(command->number); break;
    case control_kind::stop_listening: close_listener(); break;
    case control_kind::listen:
      if (listen_fd_ < 0 && !open_listener(error)) log_printf(LOG_WARNING, "control: %s", error.c_str());
      break;
    case control_kind::exit: exit_status_ = command->code; break;
    default: break;
  }
  control_.post(*command);  // connections act on the one-shot commands (and "talk")
  record_.event(0, "control", ",\"command\":" + json_quote(line));
  log_printf(LOG_INFO, "control: %s", line.c_str());
}

void pool_server::feed(std::string& buffer, const char* data, size_t size) {
  buffer.append(data, size);
  size_t start = 0;
  for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1)
    execute(buffer.substr(start, end - start));
  buffer.erase(0, start);
}

void pool_server::read_stdin() {
  char data[1024];
  ssize_t n = read(STDIN_FILENO, data, sizeof data);
  if (n <= 0) {
    stdin_open_ = false;
    return;
  }
  feed(stdin_buffer_, data, static_cast<size_t>(n));
}

void pool_server::read_control_file() {
  if (config_.control_file.empty()) return;
  int fd = ::open(config_.control_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char data[4096];
  ssize_t n = 0;
  while ((n = pread(fd, data, sizeof data, file_offset_)) > 0) {
    file_offset_ += n;
    feed(file_buffer_, data, static_cast<size_t>(n));
  }
  ::close(fd);
}

int pool_server::run() {
  auto started = std::chrono::steady_clock::now();
  const auto& s = config_.script;
  bool stop_listening_done = false;
  while (exit_status_ < 0) {
    pollfd fds[2];
    int count = 0;
    if (listen_fd_ >= 0) fds[count++] = {listen_fd_, POLLIN, 0};
    // A terminal read from the background would stop the process (SIGTTIN): only in the foreground.
    bool stdin_usable = stdin_open_ && (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) == getpgrp());
    if (stdin_usable) fds[count++] = {STDIN_FILENO, POLLIN, 0};
    poll(fds, static_cast<nfds_t>(count), 20);
    for (int i = 0; i < count; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == STDIN_FILENO)
        read_stdin();
      else
        accept_pending();
    }
    read_control_file();
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (s.stop_listening_after_ms >= 0 && elapsed >= s.stop_listening_after_ms && !stop_listening_done) {
      stop_listening_done = true;
      record_.event(0, "stop_listening");
      close_listener();
    }
    if (s.exit_after_ms >= 0 && elapsed >= s.exit_after_ms) exit_status_ = 0;
  }
  stop_.store(true);
  for (auto& t : sessions_)
    if (t.joinable()) t.join();
  record_.event(0, "exit", ",\"status\":" + std::to_string(exit_status_));
  return exit_status_;
}
