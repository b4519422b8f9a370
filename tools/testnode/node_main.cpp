// vek_testnode: a local XELIS node for tests. It speaks the node's websocket JSON-RPC (subscribe,
// get_block_template, get_miner_work, submit_block) at ws://127.0.0.1:PORT/json_rpc, or wss://
// with --tls-cert and --tls-key, finds a new block every --block-interval-ms and records every
// message in a JSON-lines file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "node_session.h"
#include "pool_stream.h"

namespace {

std::atomic<bool> stop_requested{false};

struct node_options {
  int port = 0;
  int block_interval_ms = 0;  // 0: the chain only moves when the node starts
  std::string tls_cert, tls_key, record;
  node_chain_config chain;
  int ping_interval_ms = 0;
};

void usage() {
  std::printf(
      "usage: vek_testnode [--port N] [--tls-cert FILE --tls-key FILE] [--record FILE]\n"
      "                    [--block-interval-ms N] [--ping-interval-ms N] [--difficulty DECIMAL]\n"
      "                    [--reject-blocks]\n");
}

bool number_option(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (end == text || *end || value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

bool parse(int argc, char** argv, node_options& o) {
  for (int i = 1; i < argc; i++) {
    const std::string name = argv[i];
    if (name == "--reject-blocks") {
      o.chain.reject_blocks = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (name == "--port") {
      if (!number_option(value, 0, 65535, o.port)) return false;
    } else if (name == "--block-interval-ms") {
      if (!number_option(value, 0, 3600000, o.block_interval_ms)) return false;
    } else if (name == "--ping-interval-ms") {
      if (!number_option(value, 0, 3600000, o.ping_interval_ms)) return false;
    } else if (name == "--difficulty") {
      o.chain.difficulty = value;
    } else if (name == "--tls-cert") {
      o.tls_cert = value;
    } else if (name == "--tls-key") {
      o.tls_key = value;
    } else if (name == "--record") {
      o.record = value;
    } else {
      return false;
    }
  }
  return o.tls_cert.empty() == o.tls_key.empty();
}

int open_listener(int port, int& bound_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  bound_port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  node_options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, [](int) { stop_requested = true; });
  std::signal(SIGINT, [](int) { stop_requested = true; });
  node_shared shared(options.chain);
  shared.ping_interval_ms = options.ping_interval_ms;
  if (!shared.record.open(options.record)) {
    std::fprintf(stderr, "cannot open the record file\n");
    return 1;
  }
  ssl_ctx_ptr tls;
  if (!options.tls_cert.empty()) {
    std::string error;
    tls = make_tls_server_context(options.tls_cert, options.tls_key, error);
    if (!tls) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  int port = 0;
  const int listener = open_listener(options.port, port);
  if (listener < 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  std::vector<std::thread> sessions;
  int connections = 0;
  auto next_block =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.block_interval_ms);
  while (!stop_requested.load()) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0)
        sessions.emplace_back(run_node_session, fd, tls.get(), ++connections, std::ref(shared));
    }
    if (options.block_interval_ms > 0 && std::chrono::steady_clock::now() >= next_block) {
      next_block += std::chrono::milliseconds(options.block_interval_ms);
      shared.chain.advance();
    }
  }
  shared.stop = true;
  close(listener);
  for (std::thread& session : sessions) session.join();
  return 0;
}
