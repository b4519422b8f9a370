// The real program against a careless operator and an idle or dead pool: idle miner threads, bad
// option arguments, unreadable configuration files, early exit signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "process_harness.h"

using namespace vek_test;
using namespace std::chrono_literals;

namespace {

// Every run gets an empty HOME so no configuration file of the machine is picked up.
struct miner_run {
  temp_dir home;
  child_process child;
  spawn_options options;

  miner_run() {
    options.env.push_back("HOME=" + home.path());
    options.env.push_back("TERM=dumb");
  }
  bool start(const std::vector<std::string>& args) {
    return child.start(binary_path("vek_cpu"), args, options);
  }
  // Runs to the end; the exit status, or -1 when it had to be killed after the time-out.
  int run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 20s) {
    if (!start(args)) return -100;
    if (!child.wait_exit(timeout)) {
      child.kill_and_reap();
      return -1;
    }
    return child.exit_code();
  }
};

// User plus system CPU time of a process so far, in clock ticks; nothing when it cannot be read.
std::optional<long> cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  long utime = -1, stime = -1;
  // Fields after the name start at the state (field 3); utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; index++) {
    if (index == 14) utime = std::stol(field);
    if (index == 15) stime = std::stol(field);
  }
  if (utime < 0 || stime < 0) return std::nullopt;
  return utime + stime;
}

}  // namespace

// Nonce-mode threads without a job must sleep until work comes, not poll for it: against a pool
// that refuses every connection the process is all but idle.
TEST(OperatorInput, MinerThreadsWithoutAJobDoNotSpin) {
  const std::string pool = "stratum+tcp://127.0.0.1:" + std::to_string(free_loopback_port());
  miner_run miner;
  ASSERT_TRUE(
      miner.start({"-o", pool, "-u", "hoosattest:qqwallet", "-p", "x", "-t", "2", "-b", "0"}));
  ASSERT_TRUE(miner.child.wait_for_line("retry after", 20s)) << miner.child.output();
  miner.child.rewind_lines();
  ASSERT_TRUE(miner.child.wait_for_line("CPU miner threads started", 20s)) << miner.child.output();
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  auto before = cpu_ticks(miner.child.pid());
  const auto start = std::chrono::steady_clock::now();
  // A measuring window, not a wait for an event: the CPU time the process takes over it.
  std::this_thread::sleep_for(4s);
  auto after = cpu_ticks(miner.child.pid());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(before && after);
  const double cpu_seconds =
      static_cast<double>(*after - *before) / static_cast<double>(ticks_per_second);
  // Two spinning threads take up to two CPUs (still a fifth of one on a crowded machine); an idle
  // process stays near zero.
  EXPECT_LT(cpu_seconds, 0.05 * seconds) << cpu_seconds << " s of CPU over " << seconds << " s";
  EXPECT_TRUE(miner.child.running());
}

// The set-up script with every system command replaced by a recorder first on PATH: it installs
// the dnsmasq program without its service and never stops or disables anything.
TEST(OperatorInput, SetupScriptInstallsPackagesAndTouchesNoProcess) {
  temp_dir stubs;
  const std::string record = stubs.file("calls.txt");
  auto write_stub = [&](const std::string& name, const std::string& body) {
    std::ofstream out(stubs.file(name));
    out << "#!/bin/sh\necho \"" << name << " $*\" >> '" << record << "'\n" << body;
    out.close();
    return chmod(stubs.file(name).c_str(), 0755) == 0;
  };
  // dpkg-query reports every package missing, so the script goes all the way to the install.
  for (const char* name : {"apt-get", "systemctl", "pkill", "killall", "service"})
    ASSERT_TRUE(write_stub(name, "exit 0\n"));
  ASSERT_TRUE(write_stub("dpkg-query", "exit 1\n"));
  ASSERT_TRUE(write_stub("sudo", "exec \"$@\"\n"));
  spawn_options options;
  options.env = {"PATH=" + stubs.path() + ":/usr/bin:/bin"};
  std::string output;
  ASSERT_EQ(run_to_exit("/bin/bash", {source_path("scripts/setup.sh")}, 30s, &output, options), 0)
      << output;
  std::ifstream in(record);
  std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(calls.find("apt-get install"), std::string::npos) << calls;
  EXPECT_NE(calls.find(" dnsmasq-base "), std::string::npos) << calls;
  EXPECT_EQ(calls.find(" dnsmasq "), std::string::npos) << calls;  // the package with the service
  for (const char* never : {"systemctl", "pkill", "killall", "service"})
    EXPECT_EQ(calls.find(never), std::string::npos) << never << "\n" << calls;
}

// Malformed numbers and addresses end the program with the usage error instead of becoming 0 (two
// threads, retry never, API off), port 80 or some other value without a word.
TEST(OperatorInput, MalformedNumbersAndAddressesAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"-t", "abc"},
      {"--retries", "abc"},
      {"-r", ""},
      {"-b", "garbage"},
      {"-b", "127.0.0.1:4x"},
      {"--api-bind", "300.1.1.1"},
      {"-t", "4threads"},
      {"-T", "1e3"},
      {"--cpu-affinity", "cpu0"},
      {"--max-diff", "lots"},
      {"-f", "2x"},
      {"--time-limit", " "},
      // A pool URL without a port used to go to port 80.
      {"-o", "stratum+tcp://127.0.0.1"},
      {"-O", "stratum+tcps://127.0.0.1"},
      {"-o", "127.0.0.1"},
  };
  for (const auto& args : cases) {
    miner_run miner;
    std::vector<std::string> full = args;
    full.insert(full.end(), {"-o", "stratum+tcp://127.0.0.1:1", "-u", "hoosattest:qq", "-V"});
    EXPECT_EQ(miner.run(full), 1) << args[0] << " '" << args[1] << "'\n" << miner.child.output();
    EXPECT_TRUE(miner.child.has_line("^Try `vek_gpu --help' for more information\\.$"))
        << args[0] << " '" << args[1] << "'\n"
        << miner.child.output();
  }
}

// A configuration that names a FIFO (on the command line or through a "config" key) is reported
// and skipped: start-up neither waits for a writer nor reads without end.
TEST(OperatorInput, ConfigurationThatIsNoRegularFileIsSkipped) {
  temp_dir files;
  const std::string fifo = files.file("config.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string chained = files.file("chained.json");
  std::ofstream(chained) << "{\"config\": \"" << fifo << "\", \"quiet\": true}";
  for (const std::string& source : {fifo, chained, std::string("/dev/zero")}) {
    miner_run miner;
    EXPECT_EQ(miner.run({"-c", source, "-V"}, 20s), 0) << source << "\n" << miner.child.output();
    const std::string shown = source == chained ? fifo : source;
    EXPECT_NE(miner.child.output().find(shown + " is not a regular file"), std::string::npos)
        << miner.child.output();
  }
}

// SIGINT while start-up is still busy (here fetching a configuration from a server that never
// answers) ends the program through the exit path at once.
TEST(OperatorInput, SigintDuringStartupEndsTheProgram) {
  loopback_listener server;
  ASSERT_TRUE(server.listening());
  miner_run miner;
  ASSERT_TRUE(miner.start({"-c", "http://127.0.0.1:" + std::to_string(server.port()) + "/conf.json",
                           "-o", "stratum+tcp://127.0.0.1:1", "-u", "hoosattest:qq", "-b", "0"}));
  ASSERT_TRUE(server.accept_client(20s)) << miner.child.output();
  ASSERT_TRUE(server.read_until("\r\n\r\n", 10s)) << "the configuration request";
  ASSERT_TRUE(miner.child.send_signal(SIGINT));
  ASSERT_TRUE(miner.child.wait_exit(15s)) << miner.child.output();
  EXPECT_EQ(miner.child.exit_code(), 0);
  EXPECT_TRUE(miner.child.has_line("SIGINT received, exiting")) << miner.child.output();
  EXPECT_TRUE(miner.child.has_line("Cleaning up, please wait")) << miner.child.output();
}

// A pool's ping with a long string id gets a pong that is valid JSON and carries the whole id.
TEST(OperatorInput, PingWithALongStringIdGetsItsWholeIdBack) {
  loopback_listener pool;
  ASSERT_TRUE(pool.listening());
  miner_run miner;
  ASSERT_TRUE(
      miner.start({"-o", pool.url(), "-u", "hoosattest:qq", "-p", "x", "-t", "1", "-b", "0"}));
  ASSERT_TRUE(pool.accept_client(20s)) << miner.child.output();
  ASSERT_TRUE(pool.read_line(10s)) << "subscribe";
  // 300 characters, one of them a backslash that travels escaped.
  const std::string id = "ping-\\" + std::string(294, 'p');
  const std::string id_json = "ping-\\\\" + std::string(294, 'p');
  ASSERT_TRUE(
      pool.send_line("{\"id\":\"" + id_json + "\",\"method\":\"mining.ping\",\"params\":[]}"));
  std::optional<std::string> pong;
  for (int i = 0; i < 20 && !pong; i++) {
    std::optional<std::string> line = pool.read_line(5s);
    if (!line) break;
    if (line->find("pong") != std::string::npos) pong = line;
  }
  ASSERT_TRUE(pong) << miner.child.output();
  json_error_t error;
  json_t* reply = json_loads(pong->c_str(), 0, &error);
  ASSERT_NE(reply, nullptr) << *pong << "\n" << error.text;
  const char* echoed = json_string_value(json_object_get(reply, "id"));
  EXPECT_EQ(echoed ? std::string(echoed) : std::string(), id);
  EXPECT_STREQ(json_string_value(json_object_get(reply, "result")), "pong");
  EXPECT_TRUE(json_is_null(json_object_get(reply, "error")));
  json_decref(reply);
}
