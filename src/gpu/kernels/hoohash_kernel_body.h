// Body of hoohash_mining_kernel for one global thread index: Hoohash v110 of the job block's header
// for each nonce the thread covers, tested against the job block's target.
#pragma once

#include <cstdint>

#include "gpu/kernels/hoohash_matrix_stage.h"
#include "gpu/kernels/kernel_abi.h"
#include "gpu/kernels/mining_kernel_common.h"

// The job block's target, read where it lies: the first group almost always decides, so keeping
// all eight in registers would cost more than it saves.
struct kernel_job_target {
  const uint8_t* target_be;
  KERNEL_FN uint32_t word_be(int i) const { return kernel_load_be32(target_be + 4 * i); }
};

// Hashes nonce_base + index: the header is pre_pow_hash, timestamp (LE), 32 zero bytes, nonce (LE);
// only its last block holds the nonce.
template <class Symbols>
struct hoohash_nonce_hasher {
  const Symbols& symbols;
  uint64_t nonce_base;
  uint32_t first_block_cv[8];
  kernel_job_target target;

  KERNEL_FN hoohash_nonce_hasher(const Symbols& s, const gpu_job_block& job)
      : symbols(s), target{job.target_be} {
    nonce_base = job.nonce_base;
    uint32_t block[16] = {};
    KERNEL_UNROLL(8)
    for (int w = 0; w < 8; ++w) block[w] = kernel_load_le32(job.pre_pow_hash + 4 * w);
    block[8] = (uint32_t)job.timestamp;
    block[9] = (uint32_t)(job.timestamp >> 32);
    kernel_hoohash::header_first_block(block, first_block_cv);
  }

  // digest_words: the thread's scratch, where the matrix stage reads the header digest.
  KERNEL_FN bool operator()(uint64_t index, uint32_t* digest_words, uint32_t digest[8],
                            uint64_t* nonce_out) const {
    const uint64_t nonce = nonce_base + index;
    const uint32_t tail[4] = {0, 0, (uint32_t)nonce, (uint32_t)(nonce >> 32)};
    kernel_hoohash::header_last_block(first_block_cv, tail, digest_words);
    kernel_hoohash::matrix_hash(symbols, digest_words, nonce, digest);
    *nonce_out = nonce;
    return digest_below_target_le(digest, target);
  }
};

// Symbols: element(k) of the job's matrix and abort_requested() (g_abort_flag).
template <class Symbols>
KERNEL_FN void hoohash_mining_thread(const mining_parameters& params, const Symbols& symbols,
                                     uint64_t thread, uint64_t threads, uint32_t* scratch) {
  const hoohash_nonce_hasher<Symbols> hasher(symbols, *params.job);
  run_mining_thread(params, hasher, symbols, thread, threads, scratch);
}
