// A stratum connection to a scripted loopback peer, for session tests.
#pragma once

#include "net/session.h"
#include "net/transport.h"
#include "net_test_support.h"

namespace net_test {

class connected_session : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stratum_connect(&ctx, peer.url()));
    ASSERT_TRUE(peer.accept_client());
  }
  void TearDown() override {
    stratum_disconnect(&ctx);
    stratum_recv_timeout_seconds = 60;
  }
  // Every line the client sent so far.
  std::vector<std::string> sent_lines() {
    std::vector<std::string> lines;
    std::string all = peer.read_available(std::chrono::milliseconds(100));
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(all.substr(start, end - start));
    return lines;
  }
  settings_guard restore;
  loopback_peer peer;
  stratum_ctx ctx{"User"};
};

}  // namespace net_test
