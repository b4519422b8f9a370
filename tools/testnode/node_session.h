// One websocket connection of the test node: the upgrade, JSON-RPC requests and answers, the
// subscription's new_block events, pings and the closing handshake.
#pragma once

#include <openssl/ssl.h>

#include <atomic>

#include "node_chain.h"
#include "pool_record.h"

struct node_shared {
  explicit node_shared(const node_chain_config& config) : chain(config) {}
  node_chain chain;
  pool_record record;
  std::atomic<bool> stop{false};
  int ping_interval_ms = 0;  // 0: the node never pings
};

// Serves one accepted socket (taken over) until the peer leaves or shared.stop is set.
void run_node_session(int fd, SSL_CTX* tls, int conn, node_shared& shared);
