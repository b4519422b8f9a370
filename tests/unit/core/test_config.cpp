// The JSON configuration: keys as options, reported failures, loops, remote loading and discovery.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

#include "core/config.h"
#include "loopback_listener.h"
#include "scoped_env.h"
#include "test_log_capture.h"
#include "test_options_support.h"

namespace {

namespace fs = std::filesystem;

const std::string fixtures = std::string(VEK_SOURCE_DIR) + "/tests/fixtures/config/";

// A fresh folder for files a test writes.
fs::path scratch_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::path(VEK_BINARY_DIR) / "config-tests" / (std::string(info->name()) + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

using vek_test::scoped_env;

// Answers up to `count` HTTP requests on 127.0.0.1 with one canned response, then stops.
class tiny_http_server {
 public:
  tiny_http_server(std::string response, int count = 1) : response_(std::move(response)) {
    worker_ = std::thread([this, count] { serve(count); });
  }
  ~tiny_http_server() { worker_.join(); }
  std::string url(const std::string& path) const { return listener_.url("http") + path; }
  int requests() const { return requests_.load(); }

 private:
  void serve(int count) {
    for (int i = 0; i < count; i++) {
      if (!listener_.accept_client(std::chrono::milliseconds(5000))) return;
      listener_.read_until("\r\n\r\n", std::chrono::milliseconds(5000));
      requests_++;
      listener_.send_raw(response_);
      listener_.close_client();
    }
  }

  std::string response_;
  vek_test::loopback_listener listener_{0, 4};
  std::thread worker_;
  std::atomic<int> requests_{0};
};

std::string http_response(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class config_test : public options_test {
 protected:
  void SetUp() override {
    options_test::SetUp();
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "no_proxy"})
      proxies_.push_back(std::make_unique<scoped_env>(name, nullptr));
  }
  std::vector<std::unique_ptr<scoped_env>> proxies_;
};

// Tests with a local HTTP server thread or death-test children: under ThreadSanitizer too.
class config_Threaded : public config_test {};

TEST_F(config_test, file_keys_behave_like_their_options_in_table_order) {
  stream_capture out(stdout);
  parse({"-c", fixtures + "basic.json"});
  std::string log = out.text();
  EXPECT_EQ(settings.cpu_threads, 4);
  EXPECT_FALSE(settings.opt_quiet) << "false leaves a switch alone";
  EXPECT_EQ(settings.retries, -1);
  EXPECT_NE(log.find("JSON option retries invalid"), std::string::npos);
  EXPECT_DOUBLE_EQ(settings.diff_factor, 2.5);
  EXPECT_TRUE(settings.no_color);
  EXPECT_EQ(settings.api_host, "0.0.0.0");
  EXPECT_EQ(settings.api_port, 4444);
  EXPECT_EQ(settings.primary_url, "stratum+tcp://embedded:x@127.0.0.1:3333");
  EXPECT_EQ(settings.pass, "secret");
  EXPECT_EQ(settings.user, "hoosat:qfixturewallet.rig4") << "\"user\" comes after \"stratum\" in the table";
  EXPECT_EQ(settings.worker, "rig4");
}

TEST_F(config_Threaded, numbers_are_passed_whole_and_reals_as_decimal_text) {
  fs::path dir = scratch_dir();
  parse({"-c", write_file(dir / "real.json", R"({"cpu-threads": 6.9, "max-diff": 12.5, "timeout": 20})")});
  EXPECT_EQ(settings.cpu_threads, 6);
  EXPECT_DOUBLE_EQ(settings.max_diff, 12.5);
  EXPECT_EQ(settings.timeout, 20);
  std::string wrapping = write_file(dir / "big.json", R"({"cpu-threads": 4294967300})");
  test_argv args({"-c", wrapping});
  EXPECT_EXIT(parse_command_line(args.argc(), args.argv()), ::testing::ExitedWithCode(1), usage_error_text)
      << "a value that would wrap to 4 in 32 bits is refused";
}

TEST_F(config_test, unusable_files_are_reported_and_parsing_goes_on) {
  fs::path dir = scratch_dir();
  std::string binary;
  for (int i = 0; i < 4096; i++) binary += static_cast<char>((i * 37) & 0xff);
  std::string huge = "{\"user\": \"" + std::string(max_config_bytes, 'u') + "\"}";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {fixtures + "invalid.json", fixtures + "invalid.json:3: "},
      {fixtures + "missing.json", "unable to open " + fixtures + "missing.json"},
      {fixtures + "array.json", "is not a JSON object"},
      {fixtures + "empty.json", fixtures + "empty.json"},
      {write_file(dir / "binary.json", binary), "binary.json"},
      {write_file(dir / "huge.json", huge), "is larger than 1048576 bytes"},
      {dir.string(), " is not a regular file"},  // a folder
  };
  for (const auto& c : cases) {
    reset_options_state();
    stream_capture err(stderr);
    parse({"-c", c.path, "-t", "3"});
    std::string text = err.text();
    EXPECT_NE(text.find(c.message), std::string::npos) << c.path << ": " << text;
    EXPECT_EQ(settings.cpu_threads, 3) << c.path;
    EXPECT_EQ(settings.user, "") << c.path;
  }
}

TEST_F(config_test, a_config_key_loads_another_file) {
  fs::path dir = scratch_dir();
  std::string inner = write_file(dir / "inner.json", R"({"scantime": 7})");
  parse({"-c", write_file(dir / "outer.json", R"({"retries": 3, "config": ")" + inner + R"("})")});
  EXPECT_EQ(settings.retries, 3);
  EXPECT_EQ(settings.scantime, 7);
}

TEST_F(config_test, configs_that_load_themselves_again_stop_and_say_so) {
  fs::path dir = scratch_dir();
  std::string self = (dir / "self.json").string();
  write_file(self, R"({"config": ")" + (dir / "." / "self.json").string() + R"(", "retries": 5})");
  std::string a = (dir / "a.json").string();
  std::string b = (dir / "b.json").string();
  write_file(a, R"({"config": ")" + b + R"(", "scantime": 11})");
  write_file(b, R"({"config": ")" + a + R"(", "timeout": 22})");
  stream_capture err(stderr);
  parse({"-c", self, "-c", a});
  std::string text = err.text();
  EXPECT_EQ(settings.retries, 5);
  EXPECT_EQ(settings.scantime, 11);
  EXPECT_EQ(settings.timeout, 22);
  EXPECT_NE(text.find("self.json loads itself again"), std::string::npos) << text;
  EXPECT_NE(text.find("a.json loads itself again"), std::string::npos) << text;

  // A chain of distinct files deeper than the limit stops too.
  for (int i = 0; i < 12; i++)
    write_file(dir / ("chain" + std::to_string(i) + ".json"),
               R"({"config": ")" + (dir / ("chain" + std::to_string(i + 1) + ".json")).string() + R"("})");
  write_file(dir / "chain12.json", R"({"retries": 99})");
  stream_capture deep(stderr);
  parse({"-c", (dir / "chain0.json").string()});
  EXPECT_NE(deep.text().find("nested deeper than 8"), std::string::npos);
  EXPECT_EQ(settings.retries, 5);
}

TEST_F(config_Threaded, remote_config_is_fetched_over_http) {
  tiny_http_server server(http_response("200 OK", R"({"cpu-threads": 5, "user": "remote.rig"})"));
  parse({"--config", server.url("/rig.json")});
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(settings.cpu_threads, 5);
  EXPECT_EQ(settings.worker, "rig");
}

TEST_F(config_Threaded, remote_failures_are_logged_and_nothing_is_loaded) {
  tiny_http_server missing(http_response("404 Not Found", R"({"cpu-threads": 5})"));
  tiny_http_server empty(http_response("200 OK", ""));
  tiny_http_server broken(http_response("200 OK", "{\"cpu-threads\": 5,"));
  int closed_port;
  {
    tiny_http_server probe("", 0);
    closed_port = std::stoi(probe.url("").substr(17));
  }
  stream_capture out(stdout);
  stream_capture err(stderr);
  parse({"-c", missing.url("/x.json"), "-c", empty.url("/x.json"), "-c", broken.url("/x.json"),
         "-c", "http://127.0.0.1:" + std::to_string(closed_port) + "/x.json", "-c", "file:///etc/passwd"});
  std::string log = out.text();
  std::string errors = err.text();
  EXPECT_EQ(settings.cpu_threads, 0);
  EXPECT_NE(log.find("Remote config read failed: The requested URL returned error: 404"), std::string::npos) << log;
  EXPECT_NE(log.find("Empty data received for config"), std::string::npos);
  EXPECT_NE(errors.find(broken.url("/x.json") + ":1: "), std::string::npos) << errors;
  size_t failures = 0;
  for (size_t at = log.find("Remote config read failed"); at != std::string::npos;
       at = log.find("Remote config read failed", at + 1))
    failures++;
  EXPECT_EQ(failures, 3u) << "404, refused connection and the file scheme: " << log;
}

TEST_F(config_Threaded, proxy_comes_from_all_proxy_only_when_http_proxy_is_set) {
  tiny_http_server direct(http_response("200 OK", R"({"scantime": 8})"));
  int closed_port;
  {
    tiny_http_server probe("", 0);
    closed_port = std::stoi(probe.url("").substr(17));
  }
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port);
  {
    scoped_env http("http_proxy", dead_proxy.c_str());
    parse({"-c", direct.url("/c.json")});  // no all_proxy: an empty proxy, so a direct connection
    EXPECT_EQ(settings.scantime, 8);
  }
  scoped_env http("http_proxy", "set");
  scoped_env all("all_proxy", dead_proxy.c_str());
  stream_capture out(stdout);
  parse({"-c", "http://127.0.0.1:1/unused.json", "-s", "9"});
  EXPECT_NE(out.text().find("Remote config read failed"), std::string::npos);
  EXPECT_EQ(settings.scantime, 9);
}

TEST_F(config_test, discovery_prefers_the_home_file_then_the_program_folder) {
  fs::path dir = scratch_dir();
  fs::create_directories(dir / "home" / ".rigwork");
  fs::create_directories(dir / "bin");
  std::string program = (dir / "bin" / "vek_cpu").string();
  scoped_env home("HOME", (dir / "home").c_str());
  EXPECT_EQ(find_config_file(program.c_str()), "");
  std::string beside = write_file(dir / "bin" / "rigwork-conf.json", "{}");
  EXPECT_EQ(find_config_file(program.c_str()), beside);
  std::string in_home = write_file(dir / "home" / ".rigwork" / "rigwork-conf.json", "{}");
  EXPECT_EQ(find_config_file(program.c_str()), in_home);
  scoped_env no_home("HOME", nullptr);
  EXPECT_EQ(find_config_file(program.c_str()), beside);
}

TEST_F(config_test, discovered_file_applies_and_the_command_line_wins) {
  fs::path dir = scratch_dir();
  fs::create_directories(dir / ".rigwork");
  write_file(dir / ".rigwork" / "rigwork-conf.json",
             R"({"stratum": "stratum+tcp://127.0.0.1:4444", "cpu-threads": 2, "retries": 7})");
  scoped_env home("HOME", dir.c_str());

  test_argv args({"-t", "5", "-p", "cmdline-pass"});
  parse_command_line(args.argc(), args.argv());
  EXPECT_TRUE(load_discovered_config(args.argc(), args.argv()));
  EXPECT_EQ(settings.primary_url, "stratum+tcp://127.0.0.1:4444");
  EXPECT_EQ(settings.retries, 7);
  EXPECT_EQ(settings.cpu_threads, 5);
  EXPECT_EQ(settings.pass, "cmdline-pass");

  for (const auto& arguments : {std::vector<std::string>{"--benchmark"},
                                std::vector<std::string>{"-o", "stratum+tcp://127.0.0.1:1"}}) {
    reset_options_state();
    test_argv skip({arguments[0]});
    if (arguments.size() > 1) skip.add(arguments[1]);
    stream_capture quiet(stdout);
    parse_command_line(skip.argc(), skip.argv());
    EXPECT_FALSE(load_discovered_config(skip.argc(), skip.argv())) << arguments[0];
    EXPECT_EQ(settings.retries, -1) << arguments[0];
  }
}

}  // namespace
