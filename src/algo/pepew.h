// PEPEPOW ("PEPEW"): Hoohash v110 over an 80-byte bitcoin-style header, its extranonce2 and header
// rebuild.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "algo/hoohash.h"
#include "algo/hoohash_batch.h"

constexpr size_t pepew_header_size = 80;
constexpr size_t pepew_nonce_offset = 76;
constexpr size_t pepew_merkle_offset = 36;

// A little-endian 32-bit header word (nonce, ntime, nbits).
inline uint32_t pepew_load_le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// One-shot hash (submission path): BLAKE3 output order, compared big-endian against the target.
void pepew_hash(const uint8_t hdr80[80], uint8_t result[32]);

// BLAKE3 of the header with bytes 76..79 zeroed: the same for every nonce of one header.
void pepew_matrix_seed(const uint8_t hdr80[80], uint8_t seed[32]);

// The header with the nonce bytes 76..79 zeroed (what the matrix seed is hashed from).
void pepew_masked_header(const uint8_t hdr80[80], uint8_t masked[80]);

// Matrix of a header (from its matrix seed).
void pepew_prepare_matrix(const uint8_t hdr80[80], hoohash_matrix* matrix);

// Hash of hdr80 as stored (nonce already at offset 76) with the header's prepared matrix.
void pepew_hash_with_matrix(const hoohash_matrix& matrix, const uint8_t hdr80[80],
                            uint8_t result[32]);

// Fast path for scanning one header: prepare once per header (the matrix from the masked header),
// then hash many 32-bit nonces at once; digests[k] equals pepew_hash of the header with nonces[k]
// at offset 76.
void pepew_job_prepare(hoohash_job* job, const uint8_t hdr80[80]);
void pepew_hash_batch(const hoohash_job& job, const uint8_t hdr80[80], const uint32_t* nonces,
                      size_t count, uint8_t (*digests)[32]);

// What a thread adds to its xnonce2 when it moves to a new job.
constexpr uint32_t pepew_xnonce2_job_step = 1000;

// The extranonce2 counters: one for CPU threads, one for GPU threads, each seeded once per process
// from the monotonic clock and the process id. Returns the next value (fetch-and-add 1).
enum class pepew_counter { cpu, gpu };
uint32_t pepew_take_xnonce2(pepew_counter which);


// What a job carries for rebuilding the merkle root with a thread's own extranonce2.
struct pepew_coinbase {
  std::span<const uint8_t> coinbase;  // full coinbase, extranonce2 field included
  size_t xnonce2_offset = 0;          // where extranonce2 starts in the coinbase
  size_t xnonce2_size = 0;            // its length in bytes
  std::span<const std::array<uint8_t, 32>> merkle_branches;
};

// True when the job has what a rebuild needs (extranonce2 size, coinbase and an offset that fits).
bool pepew_can_rebuild(const pepew_coinbase& job);

// Writes min(size, 4) little-endian bytes of xnonce2 into a copy of the coinbase (the rest of the
// field zero), computes the merkle root with double SHA-256 and stores it at header bytes 36..67.
// xnonce2_out (may be null) receives the xnonce2_size extranonce2 bytes for the share. Returns
// false when the job cannot be rebuilt.
bool pepew_rebuild_header(const pepew_coinbase& job, uint32_t xnonce2, uint8_t hdr80[80],
                          uint8_t* xnonce2_out);

// Double SHA-256 (bitcoin style).
void sha256d(const uint8_t* data, size_t size, uint8_t out[32]);

// Nonces a CPU thread scans: upward by one from the work's nonce when it rebuilt its own header;
// otherwise all CPU threads share the header and interleave.
struct pepew_nonce_plan {
  uint32_t start = 0;
  uint32_t stride = 1;
};
pepew_nonce_plan pepew_cpu_nonce_plan(uint32_t work_nonce, bool own_header, int thread_id,
                                      int first_cpu_thread, int cpu_threads, int total_threads);

// One CPU scan step: stores nonce at offset 76, hashes with the header's matrix and tests the
// target.
bool pepew_try_nonce(const hoohash_matrix& matrix, uint8_t hdr80[80], uint32_t nonce,
                     const uint32_t target[8], uint8_t digest[32]);
