// The primitives under the XELIS hash: ChaCha against RFC 8439, the AVX2 keystream against the
// portable one, and the AES round against FIPS-197 (a whole AES-128 built from it) and AESENC.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/xelis_aes.h"
#include "algo/xelis_chacha.h"
#include "vector_files.h"

namespace {

std::string hex(const uint8_t* p, size_t n) { return bin2hex(p, n); }

const std::string rfc_key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

struct chacha_case {
  const char* name;
  std::string key, nonce;
  uint32_t counter;
  std::string plaintext;  // empty: the expected value is the keystream itself (64 bytes)
  std::string expected;
};

TEST(xelis_chacha, rfc8439_chacha20_vectors) {
  const std::string sunscreen =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const chacha_case cases[] = {
      {"block function 2.3.2", rfc_key, "000000090000004a00000000", 1, "",
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
      {"encryption 2.4.2", rfc_key, "000000000000004a00000000", 1, sunscreen,
       "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dab"
       "cd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf8068"
       "18ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d"},
      {"zero key A.1 #1", std::string(64, '0'), std::string(24, '0'), 0, "",
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = vectors::bytes(c.key), nonce = vectors::bytes(c.nonce);
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(nonce.size(), 12u);
    const size_t len = c.plaintext.empty() ? 64 : c.plaintext.size();
    std::vector<uint8_t> out(len);
    chacha_keystream(key.data(), nonce.data(), c.counter, 20, out.data(), len);
    for (size_t k = 0; k < c.plaintext.size(); ++k) out[k] ^= (uint8_t)c.plaintext[k];
    EXPECT_EQ(hex(out.data(), len), c.expected);
    if (__builtin_cpu_supports("avx2")) {
      std::vector<uint8_t> wide(len);
      chacha_keystream_avx2(key.data(), nonce.data(), c.counter, 20, wide.data(), len);
      for (size_t k = 0; k < c.plaintext.size(); ++k) wide[k] ^= (uint8_t)c.plaintext[k];
      EXPECT_EQ(hex(wide.data(), len), c.expected);
    }
  }
}

// A shorter stream is a prefix of a longer one, and a stream from counter n+1 is the same stream
// one block on: the chunking and counter handling the scratchpad fill relies on.
TEST(xelis_chacha, streams_are_prefixes_and_counter_continues) {
  uint8_t key[32], nonce[12];
  for (int k = 0; k < 32; ++k) key[k] = (uint8_t)(7 * k + 1);
  for (int k = 0; k < 12; ++k) nonce[k] = (uint8_t)(200 - k);
  std::vector<uint8_t> whole(1000), part(130), later(1000 - 64);
  chacha_keystream(key, nonce, 5, 8, whole.data(), whole.size());
  chacha_keystream(key, nonce, 5, 8, part.data(), part.size());
  chacha_keystream(key, nonce, 6, 8, later.data(), later.size());
  EXPECT_EQ(0, memcmp(whole.data(), part.data(), part.size()));
  EXPECT_EQ(0, memcmp(whole.data() + 64, later.data(), later.size()));
  // Eight rounds and twenty differ (the round count is honoured).
  std::vector<uint8_t> twenty(64);
  chacha_keystream(key, nonce, 5, 20, twenty.data(), 64);
  EXPECT_NE(0, memcmp(whole.data(), twenty.data(), 64));
}

TEST(xelis_chacha, avx2_matches_portable_on_random_streams) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  std::mt19937_64 rng(20);
  const size_t lengths[] = {0, 1, 63, 64, 511, 512, 513, 1024 + 300, 135936};
  const uint32_t counters[] = {0, 1, 0xfffffffcu};  // the last wraps inside an 8-block group
  for (size_t len : lengths) {
    for (uint32_t counter : counters) {
      uint8_t key[32], nonce[12];
      for (auto& b : key) b = (uint8_t)rng();
      for (auto& b : nonce) b = (uint8_t)rng();
      std::vector<uint8_t> a(len + 1, 0xAA), b(len + 1, 0xAA);
      chacha_keystream(key, nonce, counter, 8, a.data(), len);
      chacha_keystream_avx2(key, nonce, counter, 8, b.data(), len);
      EXPECT_EQ(a, b) << "len " << len << " counter " << counter;
      EXPECT_EQ(b[len], 0xAA) << "wrote past the end, len " << len;
    }
  }
}

// AES-128 from our rounds and a key expansion using our S-box.
void aes128_encrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  uint8_t round_keys[11][16];
  memcpy(round_keys[0], key, 16);
  uint8_t rcon = 1;
  for (int r = 1; r <= 10; ++r) {
    const uint8_t* prev = round_keys[r - 1];
    uint8_t t[4] = {aes_sbox(prev[13]), aes_sbox(prev[14]), aes_sbox(prev[15]), aes_sbox(prev[12])};
    t[0] ^= rcon;
    rcon = (uint8_t)(rcon << 1 ^ (rcon & 0x80 ? 0x1b : 0));
    for (int w = 0; w < 4; ++w)
      for (int b = 0; b < 4; ++b) {
        const uint8_t before = w == 0 ? t[b] : round_keys[r][4 * (w - 1) + b];
        round_keys[r][4 * w + b] = (uint8_t)(prev[4 * w + b] ^ before);
      }
  }
  for (int k = 0; k < 16; ++k) out[k] = in[k] ^ round_keys[0][k];
  for (int r = 1; r < 10; ++r) aes_encrypt_round(out, round_keys[r]);
  aes_encrypt_last_round(out, round_keys[10]);
}

TEST(xelis_aes, fips197_vectors_through_our_rounds) {
  const struct {
    const char *key, *plaintext, *ciphertext;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},  // appendix B
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},  // appendix C.1
  };
  for (const auto& c : cases) {
    const auto key = vectors::bytes(c.key), in = vectors::bytes(c.plaintext);
    uint8_t out[16];
    aes128_encrypt(key.data(), in.data(), out);
    EXPECT_EQ(hex(out, 16), c.ciphertext);
  }
}

__attribute__((target("aes"))) void aesenc(uint8_t block[16], const uint8_t key[16]) {
  const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_aesenc_si128(s, k));
}

TEST(xelis_aes, round_matches_aesenc_on_random_blocks) {
  if (!__builtin_cpu_supports("aes")) GTEST_SKIP() << "no AES-NI";
  std::mt19937_64 rng(197);
  for (int n = 0; n < 2000; ++n) {
    uint8_t block[16], key[16], expected[16];
    for (auto& b : block) b = (uint8_t)rng();
    for (auto& b : key) b = (uint8_t)rng();
    memcpy(expected, block, 16);
    aesenc(expected, key);
    aes_encrypt_round(block, key);
    ASSERT_EQ(hex(block, 16), hex(expected, 16)) << "case " << n;
  }
}

}  // namespace
