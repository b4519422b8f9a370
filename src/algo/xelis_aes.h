// One AES encryption round (SubBytes, ShiftRows, MixColumns, AddRoundKey) in portable C++, the same
// transformation as the AESENC instruction; and the last round (no MixColumns) so tests can build
// a whole cipher from these pieces. Blocks and keys are 16 bytes in FIPS-197 input order.
#pragma once

#include <cstdint>

uint8_t aes_sbox(uint8_t x);
void aes_encrypt_round(uint8_t block[16], const uint8_t round_key[16]);
void aes_encrypt_last_round(uint8_t block[16], const uint8_t round_key[16]);
