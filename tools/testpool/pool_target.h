// Share targets as the imitated pool servers compute them, and the comparisons they apply.
#pragma once

#include <array>
#include <cstdint>

using u256_be = std::array<uint8_t, 32>;  // 256-bit number, byte 0 most significant

// Hoosat bridge: 2^224 / difficulty rounded to 53 significant bits (a Go big.Float of default
// precision), truncated to an integer. Non-positive or non-finite difficulties and quotients
// of 2^256 or more give all ff.
u256_be htn_pool_target(double difficulty);

// A Hoohash digest (read little-endian: byte 31 most significant) is a share when strictly below.
bool htn_digest_meets(const std::array<uint8_t, 32>& digest, const u256_be& target);

// Difficulty of a Hoohash digest as a pool reports it: 2^224 / digest (read little-endian).
double htn_digest_difficulty(const std::array<uint8_t, 32>& digest);

// Bitcoin-style pools: floor(0x0000ffff * 2^224 / difficulty), computed exactly.
u256_be pepew_pool_target(double difficulty);

// A PEPEW digest (read big-endian: byte 0 most significant) is a share when at or below.
bool pepew_digest_meets(const std::array<uint8_t, 32>& digest, const u256_be& target);

// 0x0000ffff * 2^224 / digest (read big-endian), the "share of X" figure of low-difficulty rejects.
double pepew_digest_difficulty(const std::array<uint8_t, 32>& digest);
