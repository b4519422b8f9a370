// The nonce loop both mining kernels share: which nonces a thread covers, the abort check, the
// share report through the found flag, and the hash count.
#pragma once

#include <cstdint>

#include "gpu/kernels/kernel_abi.h"
#include "gpu/kernels/kernel_support.h"

// A mining launch's parameters, in kernel parameter order.
struct mining_parameters {
  const gpu_job_block* job;
  uint32_t* found;
  gpu_result_record* result;
  uint64_t* hash_counter;
  uint64_t nonces_asked;
  uint32_t mode;
};

// Nonces each of `threads` threads hashes: the nonces asked rounded up to a multiple of the thread
// count; one each when none are asked.
KERNEL_FN uint64_t mining_rounds(uint64_t nonces_asked, uint64_t threads) {
  if (nonces_asked == 0) return 1;
  return nonces_asked / threads + (nonces_asked % threads != 0 ? 1 : 0);
}

// Hoohash's share test: the digest as a little-endian number (last word most significant) strictly
// below the big-endian target.
template <class Target>
KERNEL_FN bool digest_below_target_le(const uint32_t digest[8], const Target& target) {
  KERNEL_UNROLL(8)
  for (int w = 7; w >= 0; --w) {
    const uint32_t t = target.word_be(7 - w);
    if (digest[w] != t) return digest[w] < t;
  }
  return false;
}

// PEPEPOW's share test: the digest bytes as a big-endian number at or below the big-endian target.
template <class Target>
KERNEL_FN bool digest_at_most_target_be(const uint32_t digest[8], const Target& target) {
  KERNEL_UNROLL(8)
  for (int w = 0; w < 8; ++w) {
    const uint32_t h = kernel_bswap32(digest[w]);
    const uint32_t t = target.word_be(w);
    if (h != t) return h < t;
  }
  return true;
}

// The first hit of a launch claims the record (0 -> 2), writes it and completes it (-> 1); later
// hits find the flag taken and are dropped.
KERNEL_FN void report_hit(const mining_parameters& params, const uint32_t digest[8],
                          uint64_t nonce) {
  if (!kernel_claim_result(params.found)) return;
  KERNEL_UNROLL(8)
  for (int w = 0; w < 8; ++w) {
    params.result->digest[4 * w] = (uint8_t)digest[w];
    params.result->digest[4 * w + 1] = (uint8_t)(digest[w] >> 8);
    params.result->digest[4 * w + 2] = (uint8_t)(digest[w] >> 16);
    params.result->digest[4 * w + 3] = (uint8_t)(digest[w] >> 24);
  }
  params.result->nonce = nonce;
  kernel_publish_result(params.found);
}

// Thread `thread` of `threads` hashes nonce indices thread + k * threads. hasher(index, scratch,
// digest, &nonce) hashes one index, names the nonce a report carries and returns whether the digest
// is a share; symbols.abort_requested() stops the thread between nonces.
template <class Hasher, class Symbols>
KERNEL_FN void run_mining_thread(const mining_parameters& params, const Hasher& hasher,
                                 const Symbols& symbols, uint64_t thread, uint64_t threads,
                                 uint32_t* scratch) {
  const uint64_t rounds = mining_rounds(params.nonces_asked, threads);
  uint64_t done = 0;
  KERNEL_UNROLL(1)
  for (uint64_t k = 0; k < rounds; ++k) {
    if (symbols.abort_requested()) break;
    uint32_t digest[8];
    uint64_t nonce = 0;
    const bool share = hasher(thread + k * threads, scratch, digest, &nonce);
    ++done;
    if (share && params.mode == gpu_mode_mining) report_hit(params, digest, nonce);
  }
  if (done != 0) kernel_add_u64(params.hash_counter, done);
}
