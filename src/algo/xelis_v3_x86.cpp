// XELIS v3 on x86-64 with AES-NI and AVX2: AESENC for the AES round, the AVX2 ChaCha8 fill, and the
// CPU's 128-by-64-bit DIV for the mixing step's divisions by a 64-bit value.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "algo/xelis_chacha.h"
#include "algo/xelis_v3_stages.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("aes,avx2,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("aes,avx2,bmi2")
#endif

// After the target switch, so the mixing loop and its helpers (internal to this unit) are built
// for these instructions and inline the division and AES round below.
#include "algo/xelis_v3_core.h"

namespace {

// DIV traps when the quotient overflows 64 bits, so the high word is reduced first: (h:l) / d has
// quotient (h / d) * 2^64 + ((h % d):l) / d.
inline uint64_t div_128_64(uint64_t high, uint64_t low, uint64_t d, uint64_t* remainder) {
  uint64_t quotient;
  __asm__("divq %[d]" : "=a"(quotient), "=d"(*remainder) : [d] "r"(d), "a"(low), "d"(high) : "cc");
  return quotient;
}

struct x86_division {
  static uint64_t rem(uint64_t high, uint64_t low, uint64_t d) {
    uint64_t remainder;
    div_128_64(high % d, low, d, &remainder);
    return remainder;
  }
  static uint64_t quotient_low(uint64_t high, uint64_t low, uint64_t d) {
    uint64_t remainder;
    return div_128_64(high % d, low, d, &remainder);
  }
};

void aesni_round(uint8_t block[16], const uint8_t key[16]) {
  const __m128i state = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  const __m128i round_key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_aesenc_si128(state, round_key));
}

}  // namespace

void xelis_hash_v3_aesni_avx2(const uint8_t work[xelis_work_size], xelis_scratch* scratch,
                              uint8_t hash[xelis_hash_size]) {
  xelis_fill_scratchpad(work, scratch, chacha_keystream_avx2);
  xelis::mix_scratchpad<x86_division>(scratch->words, aesni_round);
  xelis_digest_scratchpad(*scratch, hash);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
