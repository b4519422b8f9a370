// The API of the running miner: commands over raw TCP and WebSocket, quit with and without
// remote control, the exit status of a remote quit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "api_client.h"
#include "process_harness.h"
#include "test_mining_support.h"

namespace {

using namespace vek_test;

// Runs the Python WebSocket client through the shell and returns everything it printed, stderr
// included, read in 4096-byte chunks until end of stream; if popen fails the result is empty.
std::string websocket_read(int port, const std::string& path) {
  std::string command = "/usr/bin/python3 " + source_path("tests/unit/monitor/ws_client.py") +
                        " ws://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// Starts a two-thread benchmark run with the API on the given loopback port; only `remote` adds
// --api-remote, which the quit and seturl tests below depend on.
bool start_miner(child_process& miner, int port, bool remote) {
  std::vector<std::string> args = {"--benchmark",
                                   "-u",
                                   "hoosattest:apitest",
                                   "-t",
                                   "2",
                                   "-b",
                                   "127.0.0.1:" + std::to_string(port),
                                   "--time-limit",
                                   "60"};
  if (remote) args.push_back("--api-remote");
  return miner.start(binary_path("vek_cpu"), args);
}

TEST(ApiMiner, CommandsRawAndOverWebSocketThenRemoteQuitExitsWithOne) {
  int port = free_loopback_port();
  // A port of zero or below means no free loopback port was found.
  ASSERT_GT(port, 0);
  child_process miner;
  ASSERT_TRUE(start_miner(miner, port, true)) << miner.error();
  // Asking before the threads start could race the miner's setup, so the test waits for this line
  // first.
  ASSERT_TRUE(miner.wait_for_line("CPU miner threads started", milliseconds(15000)))
      << miner.output();

  std::string summary = ask_when_up(port, "summary");
  // rfind(prefix, 0) == 0 is a starts-with test; every raw reply is expected to end in a NUL byte.
  EXPECT_EQ(summary.rfind("NAME=vek_gpu;VER=1.4.13;API=1.1;ALGO=hoohashv110;CPUS=2;", 0), 0u)
      << summary;
  EXPECT_NE(summary.find(";GPUS=0;"), std::string::npos) << summary;
  EXPECT_EQ(summary.back(), '\0');
  std::string threads = ask_when_up(port, "threads");
  // The threads reply joins one entry per CPU thread with '|', so two threads give CPU=0 and
  // CPU=1.
  EXPECT_EQ(threads.rfind("CPU=0;KHS=", 0), 0u) << threads;
  EXPECT_NE(threads.find("|CPU=1;KHS="), std::string::npos) << threads;
  // A CPU-only run answers gpus with nothing but the NUL terminator.
  EXPECT_EQ(ask_when_up(port, "gpus"), std::string(1, '\0'));

  std::string ws = websocket_read(port, "/summary");
  EXPECT_EQ(ws.rfind("OK \"NAME=vek_gpu;VER=1.4.13;API=1.1;ALGO=hoohashv110;CPUS=2;", 0), 0u) << ws;
  EXPECT_EQ(websocket_read(port, "/help"),
            "OK \"summary\\nthreads\\nseturl\\nquit\\ngpus\\n|\\u0000\"\n");

  // Five bytes: "bye|" plus NUL, which the std::string(const char*, size_t) form keeps.
  EXPECT_EQ(ask_when_up(port, "quit"), std::string("bye|\0", 5));
  ASSERT_TRUE(miner.wait_exit(milliseconds(15000)));
  // A remote quit exits with status 1, unlike the SIGINT exit of 0 in the next test.
  EXPECT_EQ(miner.exit_code(), 1);
  EXPECT_TRUE(miner.has_line("Cleaning up, please wait"));
}

TEST(ApiMiner, QuitWithoutRemoteControlKeepsTheMinerRunning) {
  int port = free_loopback_port();
  ASSERT_GT(port, 0);
  child_process miner;
  ASSERT_TRUE(start_miner(miner, port, false)) << miner.error();
  ASSERT_TRUE(miner.wait_for_line("CPU miner threads started", milliseconds(15000)))
      << miner.output();
  // Without --api-remote, quit and seturl answer with only the NUL and are not carried out.
  EXPECT_EQ(ask_when_up(port, "quit"), std::string(1, '\0'));
  EXPECT_EQ(ask_when_up(port, "seturl|stratum+tcp://127.0.0.1:1"), std::string(1, '\0'));
  // The pause leaves time for an accepted quit to stop the process before running() is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(miner.running());
  EXPECT_EQ(ask_when_up(port, "help").rfind("summary\n", 0), 0u);
  ASSERT_TRUE(miner.send_signal(SIGINT));
  ASSERT_TRUE(miner.wait_exit(milliseconds(15000)));
  EXPECT_EQ(miner.exit_code(), 0);
}

TEST(ApiMiner, SummaryCountsSharesAndSeturlMovesTheMinerToAnotherPool) {
  mining_test::test_pool first, second;
  // A tiny difficulty makes shares come quickly on both pools.
  ASSERT_TRUE(first.start({"--difficulty", "0.0000001", "--job-interval-ms", "400"}));
  ASSERT_TRUE(second.start({"--difficulty", "0.0000001", "--job-interval-ms", "400"}));
  int port = free_loopback_port();
  ASSERT_GT(port, 0);
  child_process miner;
  ASSERT_TRUE(
      mining_test::start_miner(miner, {"-o", first.url(), "--devfee_mode", "switch", "--api-bind",
                                       "127.0.0.1:" + std::to_string(port), "--api-remote"}))
      << miner.error();
  ASSERT_TRUE(mining_test::wait_until([&] { return first.accepted() >= 2; }, milliseconds(30000)))
      << miner.output();

  std::string summary = ask_when_up(port, "summary");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(summary, match, std::regex(";ACC=([0-9]+);REJ=([0-9]+);")))
      << summary;
  // Only ACC is checked; REJ is captured so the regex needs the full field pair.
  EXPECT_GE(std::stoi(match[1]), 1) << summary;
  // One CPU thread is expected here, unlike the two of the benchmark runs.
  EXPECT_NE(summary.find(";CPUS=1;"), std::string::npos) << summary;

  // Four bytes: "ok|" plus NUL.
  EXPECT_EQ(ask_when_up(port, "seturl|" + second.url()), std::string("ok|\0", 4));
  EXPECT_TRUE(miner.wait_for_line(
      "User Stratum Connection changed to " + mining_test::literal(second.url()),
      milliseconds(20000)))
      << miner.output();
  // An accepted share on the second pool shows that mining really moved, not only the log line.
  EXPECT_TRUE(mining_test::wait_until([&] { return second.accepted() >= 1; }, milliseconds(30000)))
      << miner.output();
  ASSERT_TRUE(miner.send_signal(SIGINT));
  ASSERT_TRUE(miner.wait_exit(milliseconds(15000)));
}

}  // namespace
