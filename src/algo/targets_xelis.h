// The XELIS share test: the hash as a big-endian 256-bit number against floor(2^256 / difficulty).
#pragma once

#include <cstdint>

// True when hash (byte 0 most significant) <= floor(2^256 / difficulty), computed exactly. A zero
// difficulty defines no target and meets nothing.
bool xelis_hash_meets_difficulty(const uint8_t hash[32], uint64_t difficulty);
