// Console logging: line layout, colours, whole lines across threads, the plain fallback, hashrate text.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "test_log_capture.h"

namespace {

class log_test : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = miner_settings{};
    runtime_modes_reset();
  }
  void TearDown() override {
    set_log_buffer_allocator(nullptr);
    settings = miner_settings{};
    runtime_modes_reset();
  }
};

// Starts threads: the name puts it under ThreadSanitizer too.
class log_Threaded : public log_test {};

// "YYYY-MM-DD HH:MM:SS.mmm" at the start of text; returns what follows it ("" without one).
// (Plain code rather than std::regex, which trips a false GCC 12 warning in sanitizer builds.)
constexpr size_t timestamp_length = 23;
bool split_timestamp(const std::string& text, std::string* rest) {
  const char layout[] = "dddd-dd-dd dd:dd:dd.ddd";
  if (text.size() < timestamp_length) return false;
  for (size_t i = 0; i < timestamp_length; i++) {
    bool ok = layout[i] == 'd' ? isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == layout[i];
    if (!ok) return false;
  }
  *rest = text.substr(timestamp_length);
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(log_test, each_level_gets_its_colour_and_the_reset) {
  const std::map<int, std::string> colours = {
      {LOG_ERR, "\033[31m"},      {LOG_WARNING, "\033[33m"}, {LOG_NOTICE, "\033[01;37m"},
      {LOG_INFO, ""},             {LOG_DEBUG, "\033[90m"},   {LOG_HIGHLIGHT, "\033[36m"},
      {42, ""}};
  for (const auto& [level, colour] : colours) {
    stream_capture out(stdout);
    log_printf(level, "level %d says %s", level, "hi");
    std::string text = out.text();
    std::string rest;
    ASSERT_TRUE(split_timestamp(text, &rest)) << text;
    EXPECT_EQ(rest, " " + colour + " level " + std::to_string(level) + " says hi\033[0m\n") << level;
  }
}

TEST_F(log_test, no_color_drops_level_colour_and_reset_but_keeps_message_escapes) {
  settings.no_color = true;
  stream_capture out(stdout);
  log_printf(LOG_WARNING, "\033[38;5;214mfee window %s", "on");
  std::string text = out.text();
  std::string rest;
  ASSERT_TRUE(split_timestamp(text, &rest)) << text;
  EXPECT_EQ(rest, "  \033[38;5;214mfee window on\n");
}

TEST_F(log_test, timestamp_is_the_local_time_now) {
  settings.no_color = true;
  time_t before = time(nullptr);
  stream_capture out(stdout);
  log_printf(LOG_INFO, "tick");
  std::string text = out.text();
  time_t after = time(nullptr);
  struct tm parsed = {};
  ASSERT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr) << text;
  parsed.tm_isdst = -1;
  time_t logged = mktime(&parsed);
  EXPECT_GE(logged, before - 1);
  EXPECT_LE(logged, after + 1);
}

TEST_F(log_test, percent_signs_and_conversions_survive_the_wrapper) {
  settings.no_color = true;
  stream_capture out(stdout);
  log_printf(LOG_INFO, "100%% of %d shares, %s, %.1f", 7, "ok", 2.25);
  std::string text = out.text();
  EXPECT_NE(text.find("  100% of 7 shares, ok, 2.2\n"), std::string::npos) << text;
}

TEST_F(log_Threaded, lines_from_many_threads_never_interleave) {
  constexpr int threads = 4;
  constexpr int per_thread = 300;
  stream_capture out(stdout);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([t] {
      std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < per_thread; i++) log_printf(LOG_WARNING, "T%d #%d %s end", t, i, payload.c_str());
    });
  }
  for (auto& worker : workers) worker.join();
  std::vector<std::string> lines = lines_of(out.text());
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
  std::vector<int> next(threads, 0);
  for (const std::string& line : lines) {
    std::string rest;
    ASSERT_TRUE(split_timestamp(line, &rest)) << line.substr(0, 120);
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(rest.c_str(), " \033[33m T%d #%d", &t, &i), 2) << rest.substr(0, 120);
    ASSERT_TRUE(t >= 0 && t < threads) << rest.substr(0, 120);
    std::string expected = " \033[33m T" + std::to_string(t) + " #" + std::to_string(i) + " " +
                           std::string(200, static_cast<char>('a' + t)) + " end\033[0m";
    EXPECT_EQ(rest, expected);
    EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
  }
}

TEST_F(log_test, without_a_line_buffer_the_message_is_still_printed_plain) {
  set_log_buffer_allocator([](size_t) -> void* { return nullptr; });
  stream_capture out(stdout);
  log_printf(LOG_ERR, "disk %s at %d%%", "full", 99);
  EXPECT_EQ(out.text(), "disk full at 99%\n");
}

TEST_F(log_test, syslog_mode_writes_nothing_to_the_console) {
  settings.use_syslog = true;
  stream_capture out(stdout);
  log_printf(LOG_HIGHLIGHT, "to the system log %d", 1);
  log_printf(LOG_INFO, "%s", std::string(5000, 'z').c_str());  // longer than the stack buffer
  EXPECT_EQ(out.text(), "");
}

TEST_F(log_test, syslog_priorities_follow_the_levels_with_highlight_as_notice) {
  const std::map<int, int> priorities = {{LOG_ERR, 3},    {LOG_WARNING, 4}, {LOG_NOTICE, 5}, {LOG_INFO, 6},
                                         {LOG_DEBUG, 7},  {LOG_HIGHLIGHT, 5}, {42, 42}};
  for (const auto& [level, priority] : priorities) EXPECT_EQ(log_syslog_priority(level), priority) << level;
}

TEST(format_hashrate, thresholds_switch_units_after_four_integer_digits) {
  const struct {
    double rate;
    const char* text;
  } cases[] = {
      {0.0, "0.00 H/s"},
      {9999.99, "9999.99 H/s"},
      {10000.0, "10.00 kH/s"},
      {1234567.0, "1234.57 kH/s"},
      {9999990.0, "9999.99 kH/s"},
      {1e7, "10.00 MH/s"},
      {1e10, "10.00 GH/s"},
      {9.99999e12, "9999.99 GH/s"},
      {1e13, "10.00 TH/s"},
      {2.5e15, "2500.00 TH/s"},
  };
  for (const auto& c : cases) {
    char buffer[32];
    int length = format_hashrate(buffer, c.rate);
    EXPECT_STREQ(buffer, c.text) << c.rate;
    EXPECT_EQ(length, static_cast<int>(strlen(c.text))) << c.rate;
  }
}

TEST(format_hashrate, absurd_rates_stay_inside_sixteen_bytes) {
  for (double rate : {1e30, -1e30, 1.0 / 0.0}) {
    char buffer[32];
    memset(buffer, '#', sizeof buffer);
    int length = format_hashrate(buffer, rate);
    EXPECT_LE(length, 15);
    EXPECT_EQ(strlen(buffer), static_cast<size_t>(length));
    for (size_t i = 16; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], '#') << rate;
  }
}

}  // namespace
