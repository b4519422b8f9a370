// Portable ChaCha block function and keystream.
#include "algo/xelis_chacha.h"

#include <cstring>

namespace {

inline uint32_t load_le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline uint32_t rotl32(uint32_t x, int n) { return x << n | x >> (32 - n); }

inline void quarter_round(uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl32(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl32(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl32(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl32(s[b] ^ s[c], 7);
}

void block(const uint32_t input[16], int rounds, uint8_t out[64]) {
  uint32_t s[16];
  memcpy(s, input, sizeof s);
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  for (int k = 0; k < 16; ++k) {
    const uint32_t w = s[k] + input[k];
    out[4 * k] = (uint8_t)w;
    out[4 * k + 1] = (uint8_t)(w >> 8);
    out[4 * k + 2] = (uint8_t)(w >> 16);
    out[4 * k + 3] = (uint8_t)(w >> 24);
  }
}

}  // namespace

void chacha_keystream(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, int rounds,
                      uint8_t* out, size_t len) {
  uint32_t input[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int k = 0; k < 8; ++k) input[4 + k] = load_le32(key + 4 * k);
  for (int k = 0; k < 3; ++k) input[13 + k] = load_le32(nonce + 4 * k);
  input[12] = counter;
  while (len >= chacha_block_size) {
    block(input, rounds, out);
    ++input[12];
    out += chacha_block_size;
    len -= chacha_block_size;
  }
  if (len) {
    uint8_t last[chacha_block_size];
    block(input, rounds, last);
    memcpy(out, last, len);
  }
}
