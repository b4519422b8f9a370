// ChaCha keystream (IETF layout: 256-bit key, 96-bit nonce, 32-bit block counter) with a chosen
// round count: 20 is RFC 8439's ChaCha20, 8 is the ChaCha8 that fills the XELIS scratchpad.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t chacha_block_size = 64;

// Writes len bytes of keystream starting at block `counter` (a partial last block is cut short).
// rounds must be even.
void chacha_keystream(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, int rounds,
                      uint8_t* out, size_t len);

// The same stream, eight blocks at a time in AVX2 registers. Only on CPUs with AVX2.
void chacha_keystream_avx2(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter,
                           int rounds, uint8_t* out, size_t len);
