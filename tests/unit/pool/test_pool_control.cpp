// Control commands and the command line of the test pool.
#include <gtest/gtest.h>

#include "pool_control.h"
#include "pool_options.h"

// Each row gives the expected kind, text, number and code. For example, "split off" maps to number
// -1, a bare "oversized" defaults to 20000, and the mining-set-extranonce form sets code 1 with
// the size in number.
TEST(PoolControlCommand, ParsesEveryCommandWithItsArguments) {
  struct row {
    const char* line;
    control_kind kind;
    const char* text;
    double number;
    int code;
  };
  // The surrounding spaces on "  talk  " are ignored. For raw, the text keeps everything after the
  // one space following the keyword, so "  raw  x" yields " x".
  const row rows[] = {
      {"silent", control_kind::silent, "", 0, 0},
      {"  talk  ", control_kind::talk, "", 0, 0},
      {"split 40", control_kind::split, "", 40, 0},
      {"split off", control_kind::split, "", -1, 0},
      {"oversized", control_kind::oversized, "", 20000, 0},
      {"oversized 70000", control_kind::oversized, "", 70000, 0},
      {"reconnect 127.0.0.1:3333", control_kind::reconnect, "127.0.0.1:3333", 0, 0},
      {"set-extranonce 0a0b", control_kind::set_extranonce, "0a0b", 0, 0},
      {"mining-set-extranonce a1b2c3d4 4", control_kind::set_extranonce, "a1b2c3d4", 4, 1},
      {"reject 21 Job not found", control_kind::reject, "Job not found", 0, 21},
      {"difficulty 1e-07", control_kind::difficulty, "", 1e-07, 0},
      {"exit", control_kind::exit, "", 0, 0},
      {"exit 3", control_kind::exit, "", 0, 3},
      {"raw", control_kind::raw, "", 0, 0},
      {"raw {\"id\":4,  \"result\":true}", control_kind::raw, "{\"id\":4,  \"result\":true}", 0, 0},
      {"  raw  x", control_kind::raw, " x", 0, 0},
  };
  for (const auto& r : rows) {
    std::string error;
    auto command = parse_control_command(r.line, error);
    ASSERT_TRUE(command) << r.line << ": " << error;
    EXPECT_EQ(command->kind, r.kind) << r.line;
    EXPECT_EQ(command->text, r.text) << r.line;
    EXPECT_EQ(command->number, r.number) << r.line;
    EXPECT_EQ(command->code, r.code) << r.line;
  }
}

TEST(PoolControlCommand, RefusesMalformedCommands) {
  // The cases cover unknown words, extra or missing arguments, and out-of-range values (negative
  // split, too small oversized, port 0 or 70000). They also cover non-hex or odd-length
  // extranonce, a zero reject code, a difficulty of zero or less, and a non-integer exit code.
  for (const char* line : {"", "fly", "silent now", "split", "split -5", "oversized 3", "reconnect nohost",
                           "reconnect :33", "reconnect host:0", "reconnect host:70000", "set-extranonce xyz",
                           "set-extranonce abc", "set-extranonce 00 40", "reject 0 fine", "reject 23",
                           "difficulty 0", "difficulty -1", "difficulty x", "exit 1.5"}) {
    std::string error;
    EXPECT_FALSE(parse_control_command(line, error)) << line;
    // Every refusal must also explain itself in error.
    EXPECT_FALSE(error.empty()) << line;
  }
}

// since() takes the cursor by reference and moves it to the newest command. That is why a repeated
// call with the same cursor returns nothing.
TEST(PoolControlBoard, EachReaderSeesEveryLaterCommandOnce) {
  control_board board;
  uint64_t early = 0;
  board.post({control_kind::job, "", 0, 0});
  // Taken after the first post, so this cursor sees only the drop.
  uint64_t late = board.newest();
  board.post({control_kind::drop, "", 0, 0});
  auto first = board.since(early);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].kind, control_kind::drop);
  EXPECT_TRUE(board.since(early).empty());
  auto second = board.since(late);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].kind, control_kind::drop);
}

namespace {

// Builds a real argv: the program name goes first, and a null pointer ends the array. The char
// pointers point into args, which is a by-value copy that lives until parse_pool_options returns.
options_result parse(std::vector<std::string> args, pool_config& config, std::string& message) {
  args.insert(args.begin(), "vek_testpool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // argc counts the strings but not the terminating null.
  return parse_pool_options(static_cast<int>(args.size()), argv.data(), config, message);
}

}  // namespace

TEST(PoolOptions, DialectDefaultsFollowTheServersImitated) {
  std::string message;
  pool_config xel;
  ASSERT_EQ(parse({"--dialect", "xelis"}, xel, message), options_result::ok) << message;
  EXPECT_EQ(xel.ping_interval_ms, 25000);
  EXPECT_EQ(xel.extranonce_size, 32);
  pool_config mc;
  ASSERT_EQ(parse({"--style", "miningcore"}, mc, message), options_result::ok);
  EXPECT_EQ(mc.diff_format, diff_style::miningcore);
  pool_config mc_go;
  // An explicit --diff-format overrides the format the miningcore style would otherwise set.
  ASSERT_EQ(parse({"--style", "miningcore", "--diff-format", "go"}, mc_go, message), options_result::ok);
  EXPECT_EQ(mc_go.diff_format, diff_style::go);
  pool_config pepe;
  ASSERT_EQ(parse({"--dialect", "pepepow", "--job-interval-ms", "100-200", "--reject-all", "23:low: really"}, pepe,
                  message),
            options_result::ok);
  EXPECT_EQ(pepe.extranonce_size, 4);
  EXPECT_EQ(pepe.job_interval_min_ms, 100);
  EXPECT_EQ(pepe.job_interval_max_ms, 200);
  // The --reject-all value splits only at its first colon, so the message keeps the later colon.
  EXPECT_EQ(pepe.script.reject_code, 23);
  EXPECT_EQ(pepe.script.reject_message, "low: really");
}

TEST(PoolOptions, RefusesBadValues) {
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "70000"},          {"--dialect", "btc"},         {"--difficulty", "0"},
      {"--difficulty", "abc"},      {"--job-interval-ms", "200-100"}, {"--job-interval-ms", "5"},
      {"--extranonce", "abc"},      {"--tls-cert", "c.pem"},      {"--reject-all", "23"},
      {"--reconnect-to", "nohost"}, {"--unknown"},                {"stray"},
  };
  for (const auto& args : bad) {
    pool_config config;
    std::string message;
    // args[0] names the failing case in the test output.
    EXPECT_EQ(parse(args, config, message), options_result::error) << args[0];
    EXPECT_FALSE(message.empty());
  }
  pool_config config;
  std::string message;
  // --help is its own result, separate from ok and error.
  EXPECT_EQ(parse({"--help"}, config, message), options_result::help);
}
