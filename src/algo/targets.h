// Difficulty <-> target conversions and the share tests of each coin.
#pragma once

#include <cstdint>

// Hoohash: T = floor((2^224 - 1) / diff) as a 32-byte big-endian target (arbitrary precision).
// A non-finite, negative or zero difficulty, or one so small that T needs more than 32 bytes, gives
// all 0xFF. Returns the difficulty derived back from the target (hoohash_difficulty_from_target).
double hoohash_target_from_difficulty(double diff, uint8_t target[32]);

// 4294901760 / (first 8 target bytes as a big-endian u64); 0.0 when those bytes are all zero.
double hoohash_difficulty_from_target(const uint8_t target[32]);

// Generic (PEPEPOW and other stratum algorithms): eight little-endian 32-bit words, word 7 most
// significant.
void difficulty_to_target_words(uint32_t target[8], double diff);

// XELIS: floor(2^256 / diff) in 80-bit precision, little-endian; diff <= 0 gives all 0xFF.
void xel_target_from_difficulty(uint32_t target[8], double diff);

// Either of the two above, by mode (the target half of the work builder's work_set_target).
void set_target_words_for_mode(uint32_t target[8], double diff, bool xel_mode);

// Hoohash share test: the hash read little-endian (byte 31 most significant) strictly below the
// big-endian target.
bool hoohash_hash_meets_target(const uint8_t hash[32], const uint8_t target_be[32]);

// PEPEPOW share test: the hash read big-endian (byte 0 most significant) at or below the
// little-endian target.
bool pepew_hash_meets_target(const uint8_t hash[32], const uint32_t target[8]);

// Byte reversal between the big-endian target and the little-endian (word) layout.
void target_be_to_le(const uint8_t target_be[32], uint8_t target_le[32]);
void target_words_to_be(const uint32_t target[8], uint8_t target_be[32]);
