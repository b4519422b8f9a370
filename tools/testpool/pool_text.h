// Text helpers of the test pool: hex, JSON string escaping and the difficulty number formats of
// the pool servers it imitates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a pool server writes a floating-point difficulty into JSON.
enum class diff_style {
  go,          // Go's %v: 4, 0.0001, 1e-07, 125264793862025.19
  miningcore,  // .NET round-trip with Newtonsoft's ".0": 4.0, 0.0001, 1E-05
};

std::string format_difficulty(double value, diff_style style);

std::string to_hex(const uint8_t* data, size_t size);
inline std::string to_hex(const std::vector<uint8_t>& bytes) { return to_hex(bytes.data(), bytes.size()); }

// Whole string must be hex digits of even length; nothing otherwise.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

// Quoted JSON string; control characters and bytes >= 0x80 escaped as \u00XX, so any input
// (including garbage read from a socket) yields valid ASCII JSON.
std::string json_quote(std::string_view text);

// An unsigned 64-bit number from hex text of 1..16 digits (an optional "0x" prefix allowed).
std::optional<uint64_t> parse_hex_u64(std::string_view text);
