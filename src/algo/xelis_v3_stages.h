// The XELIS v3 stages around the mixing loop, and each path's whole hash (internal to src/algo).
#pragma once

#include <cstdint>

#include "algo/xelis_v3.h"

// Writes len bytes of ChaCha keystream (key, nonce, counter 0, given rounds) to out.
using xelis_keystream_fn = void (*)(const uint8_t key[32], const uint8_t nonce[12],
                                    uint32_t counter, int rounds, uint8_t* out, size_t len);

// Stage 1: the work is cut into 32-byte chunks; each chunk, chained through BLAKE3, keys a ChaCha8
// stream that fills its share of the pad, and the share's last 12 bytes are the next nonce.
void xelis_fill_scratchpad(const uint8_t work[xelis_work_size], xelis_scratch* scratch,
                           xelis_keystream_fn keystream);

// Stage 4: BLAKE3 of the whole pad, words little-endian.
void xelis_digest_scratchpad(const xelis_scratch& scratch, uint8_t hash[xelis_hash_size]);

void xelis_hash_v3_portable(const uint8_t work[xelis_work_size], xelis_scratch* scratch,
                            uint8_t hash[xelis_hash_size]);
void xelis_hash_v3_aesni_avx2(const uint8_t work[xelis_work_size], xelis_scratch* scratch,
                              uint8_t hash[xelis_hash_size]);
