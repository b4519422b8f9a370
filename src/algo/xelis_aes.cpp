// Portable AES round. The S-box is derived at compile time from its definition (multiplicative
// inverse in GF(2^8) followed by the affine map) rather than typed in as a table.
#include "algo/xelis_aes.h"

#include <array>

namespace {

constexpr uint8_t xtime(uint8_t x) { return (uint8_t)(x << 1 ^ (x & 0x80 ? 0x1b : 0)); }

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (int k = 0; k < 8; ++k) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return (uint8_t)(x << n | x >> (8 - n)); }

constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    // x^254 is the inverse of x (and maps 0 to 0).
    uint8_t inverse = 1, power = (uint8_t)x;
    for (int e = 254; e; e >>= 1) {
      if (e & 1) inverse = gf_mul(inverse, power);
      power = gf_mul(power, power);
    }
    if (x == 0) inverse = 0;
    s[x] = (uint8_t)(inverse ^ rotl8(inverse, 1) ^ rotl8(inverse, 2) ^ rotl8(inverse, 3) ^
                     rotl8(inverse, 4) ^ 0x63);
  }
  return s;
}

constexpr std::array<uint8_t, 256> sbox = make_sbox();
static_assert(sbox[0x00] == 0x63 && sbox[0x53] == 0xed, "S-box entries given in FIPS-197");

// SubBytes and ShiftRows together: byte (row r, column c) sits at r + 4c and takes the byte of
// column c + r.
void sub_shift(uint8_t block[16]) {
  uint8_t in[16];
  for (int k = 0; k < 16; ++k) in[k] = block[k];
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) block[r + 4 * c] = sbox[in[r + 4 * ((c + r) & 3)]];
}

}  // namespace

uint8_t aes_sbox(uint8_t x) { return sbox[x]; }

void aes_encrypt_round(uint8_t block[16], const uint8_t round_key[16]) {
  sub_shift(block);
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = block + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    const uint8_t all = (uint8_t)(a0 ^ a1 ^ a2 ^ a3);
    // 2a0 ^ 3a1 ^ a2 ^ a3 = a0 ^ all ^ 2(a0 ^ a1), and likewise for each row.
    col[0] = (uint8_t)(a0 ^ all ^ xtime((uint8_t)(a0 ^ a1)));
    col[1] = (uint8_t)(a1 ^ all ^ xtime((uint8_t)(a1 ^ a2)));
    col[2] = (uint8_t)(a2 ^ all ^ xtime((uint8_t)(a2 ^ a3)));
    col[3] = (uint8_t)(a3 ^ all ^ xtime((uint8_t)(a3 ^ a0)));
  }
  for (int k = 0; k < 16; ++k) block[k] ^= round_key[k];
}

void aes_encrypt_last_round(uint8_t block[16], const uint8_t round_key[16]) {
  sub_shift(block);
  for (int k = 0; k < 16; ++k) block[k] ^= round_key[k];
}
