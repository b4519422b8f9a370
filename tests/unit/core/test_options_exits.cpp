// Options that end the process (help, version, listings, rejected values) and hostile arguments.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <openssl/sha.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "core/options_table.h"
#include "test_options_support.h"

namespace {

// Every test here runs child processes: the name puts them under ThreadSanitizer too.
class options_exit_Threaded : public options_test {};

// Runs action in a death-test child whose standard output goes to a file; returns that output.
// The path is fixed per test because the child re-runs the test body to get here.
std::string output_of_exit(const std::string& name, const std::function<void()>& action, int status,
                           const char* stderr_pattern = "") {
  std::string path = std::string(VEK_BINARY_DIR) + "/options-exit-" + name + ".out";
  unlink(path.c_str());
  EXPECT_EXIT(
      {
        if (freopen(path.c_str(), "w", stdout) == nullptr) _exit(99);
        action();
      },
      ::testing::ExitedWithCode(status), stderr_pattern)
      << name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path.c_str());
  return text.str();
}

TEST_F(options_exit_Threaded, help_and_bare_invocation_print_usage_and_exit_zero) {
  test_argv bare({});
  std::string usage = output_of_exit("bare", [&] { parse_command_line(bare.argc(), bare.argv()); }, 0);
  EXPECT_EQ(usage.rfind("vek_cpu -o stratum+tcp://your.stratum.ip.or.dns:port -u hoosat:yourwallet -p x\nOptions:\n", 0), 0u)
      << usage;
  EXPECT_NE(usage.find("  -h, --help                display this help text and exit\n"), std::string::npos);
  EXPECT_EQ(usage.find("GPU Options:"), std::string::npos);

  settings.gpu_mode = true;
  test_argv help({"--help"});
  std::string gpu_usage = output_of_exit("help", [&] { parse_command_line(help.argc(), help.argv()); }, 0);
  EXPECT_EQ(gpu_usage.rfind("vek_gpu -o ", 0), 0u);
  EXPECT_NE(gpu_usage.find("GPU Options:\n  --list-gpu              list gpus in system then exit\n"), std::string::npos);
  EXPECT_NE(gpu_usage.find("  --gpu-oc=SPEC           Set GPU clocks: GPU:CORE[:MEM[:CORE_OFFSET]]\n"), std::string::npos);
}

TEST_F(options_exit_Threaded, version_names_compiler_and_libraries) {
  test_argv args({"-V"});
  std::string version = output_of_exit("version", [&] { parse_command_line(args.argc(), args.argv()); }, 0);
  EXPECT_EQ(version.rfind(" built with ", 0), 0u) << version;
  EXPECT_NE(version.find("\n config features: x86_64"), std::string::npos);
  EXPECT_NE(version.find("libcurl/"), std::string::npos);
  EXPECT_NE(version.find("jansson/"), std::string::npos);
}

TEST_F(options_exit_Threaded, cputest_prints_its_header_and_exits_zero) {
  test_argv args({"--cputest"});
  std::string text = output_of_exit("cputest", [&] { parse_command_line(args.argc(), args.argv()); }, 0);
  EXPECT_EQ(text, "\033[01;37mCPU HASH ON EMPTY BUFFER RESULTS:\033[0m\n\n");
}

TEST_F(options_exit_Threaded, list_gpu_leaves_through_the_exit_path_with_102) {
  test_argv args({"--list-gpu"});
  std::string text = output_of_exit("list-gpu", [&] { parse_command_line(args.argc(), args.argv()); }, 102);
  EXPECT_NE(text.find("GPU support is experimental, you will still needs lots of CPU"), std::string::npos);
  EXPECT_NE(text.find("Cleaning up"), std::string::npos) << "the orderly exit ran";
}

TEST_F(options_exit_Threaded, bad_devfee_mode_values_end_with_status_one) {
  const struct {
    const char* value;
    const char* message;
  } cases[] = {{"sometimes", "Invalid --devfee_mode value 'sometimes'. Must be 'switch' or 'nonce'"},
               {"", "--devfee_mode requires an argument (switch or nonce)"}};
  for (const auto& c : cases) {
    test_argv args({std::string("--devfee_mode=") + c.value});
    std::string text = output_of_exit(std::string("devfee-") + c.value,
                                      [&] { parse_command_line(args.argc(), args.argv()); }, 1);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
}

std::string base58check(const std::vector<unsigned char>& payload) {
  std::vector<unsigned char> data = payload;
  unsigned char first[32], second[32];
  SHA256(data.data(), data.size(), first);
  SHA256(first, 32, second);
  data.insert(data.end(), second, second + 4);
  const char* alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<unsigned char> number = data;
  std::string digits;
  while (!number.empty()) {
    unsigned remainder = 0;
    std::vector<unsigned char> quotient;
    for (unsigned char byte : number) {
      unsigned value = remainder * 256 + byte;
      if (!quotient.empty() || value / 58 != 0) quotient.push_back(static_cast<unsigned char>(value / 58));
      remainder = value % 58;
    }
    digits.insert(digits.begin(), alphabet[remainder]);
    number = quotient;
  }
  for (size_t i = 0; i < data.size() && data[i] == 0; i++) digits.insert(digits.begin(), '1');
  return digits;
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) text += {digits[b >> 4], digits[b & 15]};
  return text;
}

TEST_F(options_exit_Threaded, coinbase_address_becomes_an_output_script) {
  parse({"--coinbase-addr", "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa"});
  EXPECT_EQ(hex_of(settings.coinbase_script), "76a91462e907b15cbf27d5425399ebf6f0fb50ebb88f1888ac");

  std::vector<unsigned char> p2sh = {5};
  for (unsigned char i = 1; i <= 20; i++) p2sh.push_back(i);
  parse({"--coinbase-addr", base58check(p2sh)});
  EXPECT_EQ(hex_of(settings.coinbase_script), "a914" + hex_of(std::vector<uint8_t>(p2sh.begin() + 1, p2sh.end())) + "87");

  for (const char* bad : {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb", "0OIl", "", "1111"}) {
    test_argv args({"--coinbase-addr", bad});
    EXPECT_EXIT(parse_command_line(args.argc(), args.argv()), ::testing::ExitedWithCode(1),
                std::string("invalid address -- '") + bad + "'\n" + "Try `vek_gpu --help'")
        << bad;
  }
}

TEST_F(options_exit_Threaded, coinbase_signature_up_to_one_hundred_characters) {
  parse({"--coinbase-sig", std::string(100, 's')});
  EXPECT_EQ(settings.coinbase_sig.size(), 100u);
  test_argv args({"--coinbase-sig", std::string(101, 's')});
  EXPECT_EXIT(parse_command_line(args.argc(), args.argv()), ::testing::ExitedWithCode(1),
              "coinbase signature too long\nTry `vek_gpu --help' for more information.");
}

TEST_F(options_exit_Threaded, url_rejections_name_the_argument_and_exit_one) {
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{"-o", "ftp://pool:1"}, "unknown protocol -- 'ftp://pool:1'"},
      {{"-o", "/unix/socket"}, "invalid primary URL -- '/unix/socket'"},
      {{"-o", " , "}, "invalid primary URL -- ''"},
      {{"-o", "ftp://me:hunter2@pool:1"}, "unknown protocol -- 'ftp://me:x@pool:1'"},
      {{"-O", "me:hunter2@"}, "invalid URL -- 'me@'"},
      {{"-O", "gopher://h"}, "unknown protocol -- 'gopher://h'"},
      {{"-o", "stratum+tcp://me:hunter2@pool.example"}, "URL without a port -- 'stratum\\+tcp://me:x@pool.example'"},
      {{"-o", "127.0.0.1"}, "URL without a port -- '127.0.0.1'"},
      {{"-O", "stratum+tcps://pool.example"}, "URL without a port -- 'stratum\\+tcps://pool.example'"},
  };
  for (const auto& c : cases) {
    test_argv args({c.arguments[0], c.arguments[1]});
    EXPECT_EXIT(parse_command_line(args.argc(), args.argv()), ::testing::ExitedWithCode(1),
                std::string(c.message) + "\nTry `vek_gpu --help'")
        << c.arguments[1];
  }
}

// Every option that takes a value, given empty, huge and binary text, must return or exit cleanly.
TEST_F(options_exit_Threaded, hostile_arguments_never_crash_any_option) {
  std::string binary;
  for (int i = 1; i < 256; i++) binary += static_cast<char>(i);
  binary += "%s%n-99999999999999999999999";
  const std::string inputs[] = {"", std::string(100000, 'A'), binary};
  for (size_t i = 0; i < long_option_count(); i++) {
    const struct option& option = long_options[i];
    // The fee-mode refusal goes through the orderly exit, which waits a second; it is covered above.
    if (option.has_arg != required_argument || option.val == opt_id_devfee_mode) continue;
    for (const std::string& input : inputs) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) _exit(98);
        std::vector<char> argument(input.begin(), input.end());
        argument.push_back('\0');
        apply_option(option.val, argument.data(), nullptr);
        _exit(77);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << "--" << option.name << " died with signal " << WTERMSIG(status)
                                     << " on input of " << input.size() << " bytes";
      int code = WEXITSTATUS(status);
      EXPECT_TRUE(code == 77 || code == 0 || code == 1) << "--" << option.name << " exited " << code;
    }
  }
}

}  // namespace
