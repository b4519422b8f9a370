// The XELIS share test: the hash as a big-endian 256-bit number against floor(2^256 / difficulty).
#pragma once

#include <cstdint>

// True when hash (byte 0 most significant) <= floor(2^256 / difficulty), decided exactly for any
// finite difficulty, fractional ones included (pools send those). A difficulty that is zero,
// negative or not finite defines no target and meets nothing.
bool xelis_hash_meets_difficulty(const uint8_t hash[32], double difficulty);

// What the hash is worth: 2^256 / hash as a double (infinity for the zero hash).
double xelis_hash_difficulty(const uint8_t hash[32]);
