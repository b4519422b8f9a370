// Body of pepew_mining_kernel for one global thread index: the PEPEPOW hash of c_PepewHdr76 with a
// 32-bit nonce at offset 76, tested against c_Target.
#pragma once

#include <cstdint>

#include "gpu/kernels/hoohash_matrix_stage.h"
#include "gpu/kernels/kernel_abi.h"
#include "gpu/kernels/mining_kernel_common.h"

// Nonce = low 32 bits of nonce_base + index, stored little-endian at header offset 76 (in the
// header's last block). The matrix is the one the host seeded from the nonce-masked header.
template <class Symbols>
struct pepew_nonce_hasher {
  const Symbols& symbols;
  uint64_t nonce_base;
  uint32_t first_block_cv[8];
  uint32_t tail[3];  // header bytes 64..75

  KERNEL_FN pepew_nonce_hasher(const Symbols& s, const gpu_job_block& job) : symbols(s) {
    nonce_base = job.nonce_base;
    uint32_t block[16];
    KERNEL_UNROLL(16)
    for (int w = 0; w < 16; ++w) block[w] = symbols.header_le32(4 * w);
    kernel_hoohash::header_first_block(block, first_block_cv);
    KERNEL_UNROLL(3)
    for (int w = 0; w < 3; ++w) tail[w] = symbols.header_le32(64 + 4 * w);
  }

  KERNEL_FN bool operator()(uint64_t index, uint32_t* digest_words, uint32_t digest[8],
                            uint64_t* nonce_out) const {
    const uint32_t nonce = (uint32_t)(nonce_base + index);
    const uint32_t last[4] = {tail[0], tail[1], tail[2], nonce};
    kernel_hoohash::header_last_block(first_block_cv, last, digest_words);
    kernel_hoohash::matrix_hash(symbols, digest_words, nonce, digest);
    *nonce_out = nonce;
    return digest_at_most_target_be(digest, symbols);
  }
};

// Symbols: element(k), abort_requested(), header_le32(offset) of c_PepewHdr76 and word_be(i) of
// c_Target (big-endian).
template <class Symbols>
KERNEL_FN void pepew_mining_thread(const mining_parameters& params, const Symbols& symbols,
                                   uint64_t thread, uint64_t threads, uint32_t* scratch) {
  const pepew_nonce_hasher<Symbols> hasher(symbols, *params.job);
  run_mining_thread(params, hasher, symbols, thread, threads, scratch);
}
