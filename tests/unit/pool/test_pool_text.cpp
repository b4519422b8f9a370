// Difficulty numbers as pool servers write them, hex and JSON quoting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "pool_text.h"

TEST(PoolDifficultyFormat, WritesGoAndMiningCoreForms) {
  struct row {
    double value;
    const char* go;
    const char* miningcore;
  };
  const row rows[] = {
      {4, "4", "4.0"},
      {0.0001, "0.0001", "0.0001"},
      {1e-05, "1e-05", "1E-05"},
      {1e-07, "1e-07", "1E-07"},
      {0.000123, "0.000123", "0.000123"},
      {0.5, "0.5", "0.5"},
      {125264793862025.19, "125264793862025.19", "125264793862025.19"},
      {1e15, "1000000000000000", "1E+15"},
      {1e21, "1e+21", "1E+21"},
      {65536, "65536", "65536.0"},
      {1.5e-12, "1.5e-12", "1.5E-12"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(format_difficulty(r.value, diff_style::go), r.go) << r.value;
    EXPECT_EQ(format_difficulty(r.value, diff_style::miningcore), r.miningcore) << r.value;
  }
}

TEST(PoolDifficultyFormat, EveryFormReadsBackAsTheSameDouble) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> exponent(-12, 20);
  for (int i = 0; i < 2000; i++) {
    double value = std::pow(10.0, exponent(rng)) * (1 + (rng() % 1000) / 997.0);
    for (auto style : {diff_style::go, diff_style::miningcore}) {
      std::string text = format_difficulty(value, style);
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
  }
}

TEST(PoolHex, RejectsOddLengthsAndNonHexDigits) {
  EXPECT_EQ(from_hex("00ff10").value(), (std::vector<uint8_t>{0x00, 0xff, 0x10}));
  EXPECT_EQ(from_hex("ABcd").value(), (std::vector<uint8_t>{0xab, 0xcd}));
  for (const char* bad : {"0", "abc", "0g", "zz", " 00"}) EXPECT_FALSE(from_hex(bad)) << bad;
  EXPECT_EQ(parse_hex_u64("0x10").value(), 16u);
  EXPECT_EQ(parse_hex_u64("ffffffffffffffff").value(), UINT64_MAX);
  for (const char* bad : {"", "0x", "1ffffffffffffffff", "12g4", "-1"}) EXPECT_FALSE(parse_hex_u64(bad)) << bad;
}

TEST(PoolJsonQuote, EscapesEverythingThatWouldBreakALine) {
  EXPECT_EQ(json_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_quote(std::string("\n\x01\xff", 3)), "\"\\u000a\\u0001\\u00ff\"");
}
