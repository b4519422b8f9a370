// Hoohash v110 for many nonces of one job at once: SIMD lanes across nonces, digests identical to
// hoohash_hash.
//
// How a scan loop uses it (per thread):
//
//   auto job = std::make_unique<hoohash_job>();           // about 66 KB: keep it off the stack
//   hoohash_job_prepare(job.get(), pre_pow_hash, timestamp);  // on every new job
//   uint64_t found[4];
//   uint8_t found_digests[4][32];
//   size_t n = hoohash_scan(*job, start_nonce, hoohash_scan_chunk, target_be, found,
//                           found_digests, 4);
//   // found[0..n) meet the target; advance start_nonce by the chunk and repeat, checking the
//   // restart flag between calls: one chunk takes a few milliseconds.
//
// hoohash_hash_batch gives the digests of arbitrary nonces (e.g. a GPU's candidates) in one call.
// The wide kernels evaluate hoohash_batch_lanes nonces together: pass that many per call for full
// speed (shorter tails go to narrower kernels or the reference). A call uses about 110 KB of stack,
// and each hashing thread keeps about 0.8 MB of kernel workspace on the heap. All functions are
// reentrant; each thread passes its own job or shares a read-only one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algo/hoohash.h"

// Nonces the widest kernel evaluates together (AVX2 and AVX-512 alike).
constexpr size_t hoohash_batch_lanes = 1024;

// Per-job data of the fast paths: the matrix, its plain-path operand M * 1e-4, and the header
// before the nonce.
struct alignas(64) hoohash_job {
  hoohash_matrix matrix;
  double scaled[hoohash_dim * hoohash_dim];
  uint8_t header72[72];  // pre_pow_hash, timestamp (LE), 32 zero bytes
};

// Generates the matrix from the pre-PoW hash and fills the rest.
void hoohash_job_prepare(hoohash_job* job, const uint8_t pre_pow_hash[32], uint64_t timestamp);
// The same from a matrix already generated for the job (GPU threads, the work builder's copy).
void hoohash_job_prepare_from_matrix(hoohash_job* job, const hoohash_matrix& matrix,
                                     const uint8_t pre_pow_hash[32], uint64_t timestamp);

// digests[k] = hoohash digest of nonces[k], for any count (the last group is padded internally).
void hoohash_hash_batch(const hoohash_job& job, const uint64_t* nonces, size_t count,
                        uint8_t (*digests)[32]);

// Matrix stage and final BLAKE3 for given header digests (PEPEW and other headers): results[k] is
// hoohash_matrix_hash(job.matrix, header_digests[k], results[k], nonces[k]); job.header72 is not
// used. With row_sums not null, row_sums[k] also receives the 64 row sums of every nonce within the
// transform limit (diagnostics and tests: they show a last-bit difference the digest may hide);
// the entries of nonces over the limit are left zero or untouched.
void hoohash_matrix_hash_batch(const hoohash_job& job, const uint8_t (*header_digests)[32],
                               const uint64_t* nonces, size_t count, uint8_t (*results)[32],
                               double (*row_sums)[64] = nullptr);

// Hashes nonces start .. start+count-1 (wrapping at 2^64) and stores those meeting the big-endian
// target, in nonce order, up to max_found (digests too when found_digests is not null). Returns the
// number stored.
constexpr size_t hoohash_scan_chunk = hoohash_batch_lanes;
size_t hoohash_scan(const hoohash_job& job, uint64_t start, size_t count,
                    const uint8_t target_be[32], uint64_t* found, uint8_t (*found_digests)[32],
                    size_t max_found);

// The implementation behind the calls above, chosen once by CPU features (widest supported);
// forceable in tests.
enum class hoohash_path { automatic, reference, avx2, avx512 };
bool hoohash_path_supported(hoohash_path path);
void hoohash_force_path(
    hoohash_path path);  // not while other threads hash; unsupported paths are refused
hoohash_path hoohash_path_in_use();
const char* hoohash_path_name(hoohash_path path);
int hoohash_path_lanes(hoohash_path path);  // nonces evaluated together
