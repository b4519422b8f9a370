// Hoohash v110: per-job matrix generation and the per-nonce hash (scalar reference path).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int hoohash_dim = 64;
constexpr int hoohash_max_transforms = 300;  // more evaluations than this give 32 bytes of 0xFF

// The 64 x 64 matrix of one job, row-major: M[i][j] at index i*64 + j. Read-only while the job is
// mined.
struct alignas(64) hoohash_matrix {
  double m[hoohash_dim * hoohash_dim];
};

// Per-thread hashing record. Only `nonce` changes between hashes of one job.
struct hoohash_state {
  hoohash_matrix matrix;
  uint64_t timestamp = 0;
  uint64_t nonce = 0;
  uint8_t target[32] =
      {};  // share target, big-endian; carried for the caller, not read by the hash
  uint8_t pre_pow_hash[32] = {};
};

// Fills the matrix from a 32-byte seed (the pre-PoW hash, or the PEPEPOW matrix seed).
void hoohash_generate_matrix(const uint8_t seed[32], hoohash_matrix* matrix);

// Matrix stage and final BLAKE3 for one header digest; only the low 8 bits of nonce are used.
void hoohash_matrix_hash(const hoohash_matrix& matrix, const uint8_t header_digest[32],
                         uint8_t result[32], uint64_t nonce);

// Full hash of the state: header digest of (pre_pow_hash, timestamp, 32 zero bytes, nonce), then
// the matrix stage.
void hoohash_hash(const hoohash_state& state, uint8_t result[32]);

// The 72 bytes that precede the nonce in the hashed header: pre_pow_hash, timestamp (LE), 32 zero
// bytes.
void hoohash_build_header72(const uint8_t pre_pow_hash[32], uint64_t timestamp,
                            uint8_t header72[72]);

// Convenience entries: hash a 72-byte header (nonce given) or an 80-byte header (nonce =
// bytes 72..79, LE).
void hoohash_hash_header72(const hoohash_matrix& matrix, const uint8_t header72[72], uint64_t nonce,
                           uint8_t result[32]);
void hoohash_hash_header80(const hoohash_matrix& matrix, const uint8_t header80[80],
                           uint8_t result[32]);

// BLAKE3 of the 80-byte header (pre_pow_hash, timestamp, zeros, nonce): the first step of every
// hash.
void hoohash_header_digest(const uint8_t pre_pow_hash[32], uint64_t timestamp, uint64_t nonce,
                           uint8_t digest[32]);

// Everything the matrix stage computed, for diagnostics (vek_hashcheck --detail) and tests.
struct hoohash_detail {
  uint32_t product_seed = 0;          // P before conversion to double
  int transform_count = 0;            // transform-path evaluations over all 64 rows
  bool over_limit = false;            // more than the limit: the result is 32 bytes of 0xFF
  double row_sums[hoohash_dim] = {};  // the 64 row accumulators
  uint8_t folded[32] = {};            // product bytes
  uint8_t result[32] = {};            // the digest
  uint8_t unlimited_result[32] = {};  // the digest as it would be without the transform limit
};
void hoohash_matrix_hash_detail(const hoohash_matrix& matrix, const uint8_t header_digest[32],
                                uint64_t nonce, hoohash_detail* detail);

// Which sin/cos the transform path uses. The digest depends on it; `automatic` picks once per
// process: SLEEF u35 (its FMA build when the CPU has FMA) on CPUs with AVX2, the C library
// otherwise.
enum class hoohash_trig { automatic, sleef_fma, sleef_plain, libc };
// Forces a choice for tests and tools (`automatic` restores detection). Not for use while hashing
// runs.
void hoohash_force_trig(hoohash_trig choice);
// The choice in effect (never `automatic`).
hoohash_trig hoohash_trig_in_use();
const char* hoohash_trig_name(hoohash_trig choice);
