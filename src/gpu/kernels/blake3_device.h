// BLAKE3 for the kernels, written from the BLAKE3 definition: unkeyed hashing of one chunk (inputs
// up to 1024 bytes; the kernels hash 80 and 32), with 32-byte output.
#pragma once

#include <cstdint>

#include "gpu/kernels/kernel_support.h"

namespace blake3_device {

constexpr uint32_t chunk_start = 1;
constexpr uint32_t chunk_end = 2;
constexpr uint32_t root = 8;
constexpr uint32_t block_bytes = 64;
constexpr uint32_t chunk_bytes = 1024;

KERNEL_FN void load_iv(uint32_t cv[8]) {
  cv[0] = 0x6A09E667u;
  cv[1] = 0xBB67AE85u;
  cv[2] = 0x3C6EF372u;
  cv[3] = 0xA54FF53Au;
  cv[4] = 0x510E527Fu;
  cv[5] = 0x9B05688Cu;
  cv[6] = 0x1F83D9ABu;
  cv[7] = 0x5BE0CD19u;
}

KERNEL_FN void mix(uint32_t s[16], int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = kernel_rotr32(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = kernel_rotr32(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = kernel_rotr32(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = kernel_rotr32(s[b] ^ s[c], 7);
}

KERNEL_FN void mix_round(uint32_t s[16], const uint32_t m[16]) {
  mix(s, 0, 4, 8, 12, m[0], m[1]);
  mix(s, 1, 5, 9, 13, m[2], m[3]);
  mix(s, 2, 6, 10, 14, m[4], m[5]);
  mix(s, 3, 7, 11, 15, m[6], m[7]);
  mix(s, 0, 5, 10, 15, m[8], m[9]);
  mix(s, 1, 6, 11, 12, m[10], m[11]);
  mix(s, 2, 7, 8, 13, m[12], m[13]);
  mix(s, 3, 4, 9, 14, m[14], m[15]);
}

// The message word order of the next round.
KERNEL_FN void permute(uint32_t m[16]) {
  const uint32_t t[16] = {m[2], m[6],  m[3],  m[10], m[7], m[0],  m[4],  m[13],
                          m[1], m[11], m[12], m[5],  m[9], m[14], m[15], m[8]};
  KERNEL_UNROLL(16)
  for (int i = 0; i < 16; ++i) m[i] = t[i];
}

// The compression function, first half of its output: the next chaining value, or the first 32
// output bytes (as little-endian words) of a root block. Chunk counter 0: one chunk only.
KERNEL_FN void compress(const uint32_t cv[8], const uint32_t block[16], uint32_t block_len,
                        uint32_t flags, uint32_t out[8]) {
  uint32_t s[16];
  uint32_t iv[8];
  load_iv(iv);
  KERNEL_UNROLL(8)
  for (int i = 0; i < 8; ++i) s[i] = cv[i];
  KERNEL_UNROLL(4)
  for (int i = 0; i < 4; ++i) s[8 + i] = iv[i];
  s[12] = 0;  // counter, low word
  s[13] = 0;  // counter, high word
  s[14] = block_len;
  s[15] = flags;
  uint32_t m[16];
  KERNEL_UNROLL(16)
  for (int i = 0; i < 16; ++i) m[i] = block[i];
  KERNEL_UNROLL(7)
  for (int r = 0; r < 7; ++r) {
    mix_round(s, m);
    if (r < 6) permute(m);
  }
  KERNEL_UNROLL(8)
  for (int i = 0; i < 8; ++i) out[i] = s[i] ^ s[i + 8];
}

KERNEL_FN void store_words(const uint32_t words[8], uint8_t out[32]) {
  KERNEL_UNROLL(8)
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = (uint8_t)words[i];
    out[4 * i + 1] = (uint8_t)(words[i] >> 8);
    out[4 * i + 2] = (uint8_t)(words[i] >> 16);
    out[4 * i + 3] = (uint8_t)(words[i] >> 24);
  }
}

// BLAKE3 of `size` bytes (at most chunk_bytes), as eight little-endian output words.
KERNEL_FN void hash_words(const uint8_t* input, uint32_t size, uint32_t out[8]) {
  uint32_t cv[8];
  load_iv(cv);
  const uint32_t blocks = size == 0 ? 1 : (size + block_bytes - 1) / block_bytes;
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t offset = b * block_bytes;
    const uint32_t len = size - offset < block_bytes ? size - offset : block_bytes;
    uint32_t block[16];
    for (uint32_t w = 0; w < 16; ++w) {
      uint32_t word = 0;
      for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t at = 4 * w + k;
        if (at < len) word |= (uint32_t)input[offset + at] << (8 * k);
      }
      block[w] = word;
    }
    uint32_t flags = 0;
    if (b == 0) flags |= chunk_start;
    if (b + 1 == blocks) flags |= chunk_end | root;
    compress(cv, block, len, flags, cv);
  }
  for (int i = 0; i < 8; ++i) out[i] = cv[i];
}

KERNEL_FN void hash(const uint8_t* input, uint32_t size, uint8_t out[32]) {
  uint32_t words[8];
  hash_words(input, size, words);
  store_words(words, out);
}

}  // namespace blake3_device
