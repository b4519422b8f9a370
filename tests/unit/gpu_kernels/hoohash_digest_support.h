// Digests of single nonces for the Hoohash kernel tests: the kernel body under a test's symbol table
// (double or integer chain) and the CPU reference, both as hex.
#pragma once

#include <cstdint>
#include <string>

#include "core/hex.h"
#include "gpu/kernels/hoohash_kernel_body.h"
#include "kernel_test_support.h"

namespace kernel_test {

// The digest the kernel body computes for one nonce; *reported gets the nonce the body reports.
template <class Symbols>
std::string body_digest(const Symbols& symbols, gpu_job_block block, uint64_t nonce,
                        uint64_t* reported) {
  block.nonce_base = nonce;
  const hoohash_nonce_hasher<Symbols> hasher(symbols, block);
  uint32_t scratch[kernel_hoohash::scratch_words], words[8];
  *reported = 0;
  hasher(0, scratch, words, reported);
  uint8_t digest[32];
  blake3_device::store_words(words, digest);
  return bin2hex(digest, 32);
}

inline std::string cpu_digest(const hoohash_test_job& job, uint64_t nonce) {
  uint8_t digest[32];
  cpu_hoohash(job, nonce, digest);
  return bin2hex(digest, 32);
}

}  // namespace kernel_test
