// PEPEPOW header hashing: the one-shot hash, the header's matrix, merkle rebuild and the CPU scan
// step.
#include "algo/pepew.h"

#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <vector>

#include "algo/targets.h"
#include "blake3.h"

namespace {

void blake3_32(const uint8_t* data, size_t size, uint8_t out[32]) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, size);
  blake3_hasher_finalize(&hasher, out, 32);
}

void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

void masked_header(const uint8_t hdr80[80], uint8_t masked[80]) {
  memcpy(masked, hdr80, 80);
  memset(masked + pepew_nonce_offset, 0, 4);
}

}  // namespace

void sha256d(const uint8_t* data, size_t size, uint8_t out[32]) {
  uint8_t first[SHA256_DIGEST_LENGTH];
  SHA256(data, size, first);
  SHA256(first, sizeof first, out);
}

void pepew_masked_header(const uint8_t hdr80[80], uint8_t masked[80]) { masked_header(hdr80, masked); }

void pepew_matrix_seed(const uint8_t hdr80[80], uint8_t seed[32]) {
  uint8_t masked[80];
  masked_header(hdr80, masked);
  blake3_32(masked, 80, seed);
}

void pepew_prepare_matrix(const uint8_t hdr80[80], hoohash_matrix* matrix) {
  uint8_t seed[32];
  pepew_matrix_seed(hdr80, seed);
  hoohash_generate_matrix(seed, matrix);
}

void pepew_hash_with_matrix(const hoohash_matrix& matrix, const uint8_t hdr80[80],
                            uint8_t result[32]) {
  uint8_t digest[32];
  blake3_32(hdr80, 80, digest);
  hoohash_matrix_hash(matrix, digest, result, pepew_load_le32(hdr80 + pepew_nonce_offset));
}

void pepew_hash(const uint8_t hdr80[80], uint8_t result[32]) {
  uint8_t seed[32];
  pepew_matrix_seed(hdr80, seed);
  auto matrix = std::make_unique<hoohash_matrix>();
  hoohash_generate_matrix(seed, matrix.get());
  pepew_hash_with_matrix(*matrix, hdr80, result);
}

void pepew_job_prepare(hoohash_job* job, const uint8_t hdr80[80]) {
  pepew_prepare_matrix(hdr80, &job->matrix);
  // The job's 72-byte Hoosat header is not used for PEPEPOW headers.
  hoohash_job_prepare_from_matrix(job, job->matrix, hdr80, 0);
}

void pepew_hash_batch(const hoohash_job& job, const uint8_t hdr80[80], const uint32_t* nonces,
                      size_t count, uint8_t (*digests)[32]) {
  constexpr size_t block = hoohash_batch_lanes;
  uint8_t header_digests[block][32];
  uint64_t wide_nonces[block];
  uint8_t header[80];
  memcpy(header, hdr80, 80);
  for (size_t k = 0; k < count; k += block) {
    const size_t n = count - k < block ? count - k : block;
    for (size_t m = 0; m < n; ++m) {
      store_le32(header + pepew_nonce_offset, nonces[k + m]);
      blake3_32(header, 80, header_digests[m]);
      wide_nonces[m] = nonces[k + m];
    }
    hoohash_matrix_hash_batch(job, header_digests, wide_nonces, n, digests + k);
  }
}

bool pepew_can_rebuild(const pepew_coinbase& job) {
  return job.xnonce2_size > 0 && !job.coinbase.empty() &&
         job.xnonce2_offset <= job.coinbase.size() &&
         job.xnonce2_size <= job.coinbase.size() - job.xnonce2_offset;
}

bool pepew_rebuild_header(const pepew_coinbase& job, uint32_t xnonce2, uint8_t hdr80[80],
                          uint8_t* xnonce2_out) {
  if (!pepew_can_rebuild(job)) return false;
  std::vector<uint8_t> coinbase(job.coinbase.begin(), job.coinbase.end());
  uint8_t* field = coinbase.data() + job.xnonce2_offset;
  uint8_t value[4];
  store_le32(value, xnonce2);
  memset(field, 0, job.xnonce2_size);
  memcpy(field, value, job.xnonce2_size < 4 ? job.xnonce2_size : 4);
  uint8_t pair[64];
  sha256d(coinbase.data(), coinbase.size(), pair);
  for (const auto& branch : job.merkle_branches) {
    memcpy(pair + 32, branch.data(), 32);
    sha256d(pair, 64, pair);
  }
  memcpy(hdr80 + pepew_merkle_offset, pair, 32);
  if (xnonce2_out) memcpy(xnonce2_out, field, job.xnonce2_size);
  return true;
}

pepew_nonce_plan pepew_cpu_nonce_plan(uint32_t work_nonce, bool own_header, int thread_id,
                                      int first_cpu_thread, int cpu_threads, int total_threads) {
  if (own_header) return {work_nonce, 1};
  const int offset = thread_id - first_cpu_thread;
  const int stride = cpu_threads > 0 ? cpu_threads : total_threads;
  return {work_nonce + (uint32_t)(offset >= 0 ? offset : thread_id),
          stride < 2 ? 1u : (uint32_t)stride};
}

bool pepew_try_nonce(const hoohash_matrix& matrix, uint8_t hdr80[80], uint32_t nonce,
                     const uint32_t target[8], uint8_t digest[32]) {
  store_le32(hdr80 + pepew_nonce_offset, nonce);
  pepew_hash_with_matrix(matrix, hdr80, digest);
  return pepew_hash_meets_target(digest, target);
}

