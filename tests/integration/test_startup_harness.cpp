// The process harness itself: exit statuses, signals, line waits and environment reach the child.
#include <gtest/gtest.h>

#include "loopback_listener.h"
#include "process_harness.h"

using namespace vek_test;
using namespace std::chrono_literals;

TEST(ProcessHarness, CapturesOutputAndStatusInOrder) {
  child_process child;
  ASSERT_TRUE(child.start("/bin/sh", {"-c", "echo first; echo second >&2; echo \"$VEK_PROBE\"; exit 7"},
                          env_options({"VEK_PROBE=from-env"})))
      << child.error();
  ASSERT_TRUE(child.wait_exit(5s));
  EXPECT_EQ(child.exit_code(), 7);
  EXPECT_EQ(child.lines(), (std::vector<std::string>{"first", "second", "from-env"}));
  EXPECT_TRUE(child.wait_for_line("^sec", 1s).has_value());
  EXPECT_FALSE(child.wait_for_line("^first", 100ms).has_value()) << "the cursor moved past it";
}

TEST(ProcessHarness, SignalsAndTimeouts) {
  child_process child;
  ASSERT_TRUE(child.start("/bin/sh", {"-c", "echo ready; exec sleep 30"}));
  ASSERT_TRUE(child.wait_for_line("ready", 5s));
  EXPECT_FALSE(child.wait_exit(50ms));
  EXPECT_TRUE(child.send_signal(SIGTERM));
  ASSERT_TRUE(child.wait_exit(5s));
  EXPECT_EQ(child.term_signal(), SIGTERM);
  EXPECT_EQ(child.exit_code(), -1);
}

TEST(ProcessHarness, FreePortIsReservedUntilAListenerTakesIt) {
  int port = free_loopback_port();
  ASSERT_GT(port, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Nobody listens yet: refused, and the port is not handed out again.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(probe);
  for (int i = 0; i < 50; i++) ASSERT_NE(free_loopback_port(), port);
  // A listener with SO_REUSEADDR (as every server the tests start) takes it.
  loopback_listener listener(port, 1);
  EXPECT_TRUE(listener.listening());
  EXPECT_EQ(listener.port(), port);
  probe = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(probe);
}
