// ChaCha keystream eight blocks at a time: each AVX2 register holds one state word of eight
// consecutive blocks; a transpose turns the eight states back into 512 bytes of stream.
#include <immintrin.h>

#include <cstring>

#include "algo/xelis_chacha.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

template <int n>
inline __m256i rotl(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

inline void quarter_round(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = _mm256_add_epi32(a, b);
  d = rotl<16>(_mm256_xor_si256(d, a));
  c = _mm256_add_epi32(c, d);
  b = rotl<12>(_mm256_xor_si256(b, c));
  a = _mm256_add_epi32(a, b);
  d = rotl<8>(_mm256_xor_si256(d, a));
  c = _mm256_add_epi32(c, d);
  b = rotl<7>(_mm256_xor_si256(b, c));
}

// x[k] holds word first+k of blocks 0..7; writes those eight words of each block in place.
inline void store_transposed(const __m256i x[8], uint8_t* out, int first) {
  const __m256i t0 = _mm256_unpacklo_epi32(x[0], x[1]), t1 = _mm256_unpackhi_epi32(x[0], x[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(x[2], x[3]), t3 = _mm256_unpackhi_epi32(x[2], x[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(x[4], x[5]), t5 = _mm256_unpackhi_epi32(x[4], x[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(x[6], x[7]), t7 = _mm256_unpackhi_epi32(x[6], x[7]);
  // u[b] holds words first..first+3 of block b (low half) and of block b+4 (high half); u[b+4]
  // the next four words of the same blocks.
  const __m256i u[8] = {
      _mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2), _mm256_unpacklo_epi64(t1, t3),
      _mm256_unpackhi_epi64(t1, t3), _mm256_unpacklo_epi64(t4, t6), _mm256_unpackhi_epi64(t4, t6),
      _mm256_unpacklo_epi64(t5, t7), _mm256_unpackhi_epi64(t5, t7),
  };
  for (int b = 0; b < 4; ++b) {
    const __m256i low = _mm256_permute2x128_si256(u[b], u[b + 4], 0x20);
    const __m256i high = _mm256_permute2x128_si256(u[b], u[b + 4], 0x31);
    _mm256_storeu_si256((__m256i*)(out + 64 * b + 4 * first), low);
    _mm256_storeu_si256((__m256i*)(out + 64 * (b + 4) + 4 * first), high);
  }
}

}  // namespace

void chacha_keystream_avx2(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter,
                           int rounds, uint8_t* out, size_t len) {
  uint32_t words[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  memcpy(words + 4, key, 32);  // little-endian host
  memcpy(words + 13, nonce, 12);
  __m256i input[16];
  for (int k = 0; k < 16; ++k) input[k] = _mm256_set1_epi32((int)words[k]);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  constexpr size_t group = 8 * chacha_block_size;
  while (len >= group) {
    input[12] = _mm256_add_epi32(_mm256_set1_epi32((int)counter), lane);
    __m256i s[16];
    for (int k = 0; k < 16; ++k) s[k] = input[k];
    for (int r = 0; r < rounds; r += 2) {
      quarter_round(s[0], s[4], s[8], s[12]);
      quarter_round(s[1], s[5], s[9], s[13]);
      quarter_round(s[2], s[6], s[10], s[14]);
      quarter_round(s[3], s[7], s[11], s[15]);
      quarter_round(s[0], s[5], s[10], s[15]);
      quarter_round(s[1], s[6], s[11], s[12]);
      quarter_round(s[2], s[7], s[8], s[13]);
      quarter_round(s[3], s[4], s[9], s[14]);
    }
    for (int k = 0; k < 16; ++k) s[k] = _mm256_add_epi32(s[k], input[k]);
    store_transposed(s, out, 0);
    store_transposed(s + 8, out, 8);
    counter += 8;
    out += group;
    len -= group;
  }
  if (len) chacha_keystream(key, nonce, counter, rounds, out, len);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
