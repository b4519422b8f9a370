// XELIS hash v3: 112 bytes of miner work in, 32 bytes out, through a ~544 KB scratchpad that the
// caller owns and reuses from hash to hash (one per hashing thread).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t xelis_work_size = 112;
constexpr size_t xelis_hash_size = 32;
constexpr size_t xelis_scratch_words = 531 * 128;  // two halves of 33984 u64
constexpr size_t xelis_scratch_bytes = xelis_scratch_words * 8;

// Contents are overwritten by every hash; nothing carries over between hashes.
struct alignas(64) xelis_scratch {
  uint64_t words[xelis_scratch_words];
};

// The implementations of the same function: `portable` follows the definition in plain C++;
// `aesni_avx2` uses AES-NI for the AES round, AVX2 for the ChaCha8 fill and x86 128/64 division.
enum class xelis_path { automatic, portable, aesni_avx2 };

// Hashes with the path in effect (the fastest this CPU supports unless forced).
void xelis_hash_v3(const uint8_t work[xelis_work_size], xelis_scratch* scratch,
                   uint8_t hash[xelis_hash_size]);

// Hashes with a given path; false (hash untouched) when the CPU lacks it.
bool xelis_hash_v3_on(xelis_path path, const uint8_t work[xelis_work_size], xelis_scratch* scratch,
                      uint8_t hash[xelis_hash_size]);

bool xelis_path_supported(xelis_path path);
// For tests and tools, not while other threads hash; unsupported paths are refused (false).
bool xelis_force_path(xelis_path path);
xelis_path xelis_path_in_use();
const char* xelis_path_name(xelis_path path);
