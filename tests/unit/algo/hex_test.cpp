// hex2bin / bin2hex: decoding, the two error messages, partial results, lower-case output.
#include "core/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(hex, decodes_and_reports) {
  struct case_row {
    const char* text;
    size_t len;
    bool ok;
    const char* decoded;  // bin2hex of the first len output bytes (untouched bytes stay 0xee)
    const char* message;  // expected in the log, or "" for none
  };
  const case_row cases[] = {
      {"00ff7F80", 4, true, "00ff7f80", ""},
      {"ABCDEF", 3, true, "abcdef", ""},
      {"0102030405", 2, true, "0102", ""},  // longer text: only len bytes
      {"0102", 4, false, "0102eeee", ""},   // shorter text: false, no message
      {"01020", 3, false, "0102ee", "hex2bin str truncated"},
      {"01zz03", 3, false, "01eeee", "hex2bin failed on 'zz'"},
      {"0x12", 2, false, "eeee", "hex2bin failed on '0x'"},
      {"+1", 1, false, "ee", "hex2bin failed on '+1'"},  // no sign or space tolerance
      {" 1", 1, false, "ee", "hex2bin failed on ' 1'"},
      {"1\033", 1, false, "ee", "hex2bin failed on '1?'"},  // control bytes never reach the console
      {"", 1, false, "ee", ""},
      {"", 0, true, "", ""},
  };
  for (const auto& c : cases) {
    unsigned char out[8];
    memset(out, 0xEE, sizeof out);
    testing::internal::CaptureStdout();
    const bool ok = hex2bin(out, c.text, c.len);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(bin2hex(out, c.len), c.decoded) << c.text;
    if (*c.message)
      EXPECT_NE(log.find(c.message), std::string::npos) << c.text << ": " << log;
    else
      EXPECT_EQ(log, "") << c.text;
  }
}

TEST(hex, encodes_lower_case_with_terminator) {
  const unsigned char bytes[] = {0x00, 0x9A, 0xFF, 0x10};
  char text[9];
  memset(text, 'x', sizeof text);
  bin2hex(text, bytes, 4);
  EXPECT_STREQ(text, "009aff10");
  EXPECT_EQ(bin2hex(bytes, 4), "009aff10");
  EXPECT_EQ(bin2hex(bytes, 0), "");
}

}  // namespace
