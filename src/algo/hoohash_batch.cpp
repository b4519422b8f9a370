// Batch hashing: per-job preparation, grouping nonces into the chosen kernel's lanes, the scan
// entry point and the run-time choice of kernel.
#include "algo/hoohash_batch.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "algo/hoohash_element.h"
#include "algo/hoohash_lanes.h"
#include "algo/targets.h"
#include "blake3.h"

namespace {

struct path_entry {
  hoohash_path path;
  const char* name;
  int lanes;
  hoohash_lanes_kernel kernel;  // null: the scalar reference, one nonce at a time
  int narrow_lanes;
  hoohash_lanes_kernel narrow;  // for tails too short to fill the wide kernel
};

const path_entry paths[] = {
    {hoohash_path::reference, "reference", 1, nullptr, 1, nullptr},
    {hoohash_path::avx2, "avx2", hoohash_avx2_wide.lanes(hoohash_avx2_width), hoohash_lanes_avx2,
     hoohash_avx2_narrow.lanes(hoohash_avx2_width), hoohash_lanes_avx2_narrow},
    {hoohash_path::avx512, "avx512", hoohash_avx512_wide.lanes(hoohash_avx512_width),
     hoohash_lanes_avx512, hoohash_avx512_narrow.lanes(hoohash_avx512_width),
     hoohash_lanes_avx512_narrow},
};
constexpr size_t max_lanes = hoohash_batch_lanes;

const path_entry& entry_for(hoohash_path path) {
  for (const auto& e : paths)
    if (e.path == path) return e;
  return paths[0];
}

bool cpu_supports(hoohash_path path) {
  __builtin_cpu_init();
  switch (path) {
    case hoohash_path::automatic:
    case hoohash_path::reference:
      return true;
    case hoohash_path::avx2:
      return __builtin_cpu_supports("avx2");
    case hoohash_path::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512vl");
  }
  return false;
}

const path_entry* detect() {
  if (cpu_supports(hoohash_path::avx512)) return &entry_for(hoohash_path::avx512);
  if (cpu_supports(hoohash_path::avx2)) return &entry_for(hoohash_path::avx2);
  return &entry_for(hoohash_path::reference);
}

std::atomic<const path_entry*> current{nullptr};

const path_entry& current_entry() {
  const path_entry* e = current.load(std::memory_order_acquire);
  if (!e) {
    e = detect();
    current.store(e, std::memory_order_release);  // racing threads store the same pointer
  }
  return *e;
}

void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

void header_digest(const hoohash_job& job, uint64_t nonce, uint8_t digest[32]) {
  uint8_t nonce_bytes[8];
  store_le64(nonce_bytes, nonce);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, job.header72, 72);
  blake3_hasher_update(&hasher, nonce_bytes, 8);
  blake3_hasher_finalize(&hasher, digest, 32);
}

// One padded group: the entries from k on, the last one repeated to fill the kernel's lanes.
void run_padded(hoohash_lanes_kernel kernel, size_t lanes, const hoohash_job& job,
                const uint8_t (*digests)[32], const uint64_t* nonces, size_t k, size_t count,
                uint8_t (*results)[32], double (*row_sums)[64]) {
  uint8_t group_digests[max_lanes][32], group_results[max_lanes][32];
  uint64_t group_nonces[max_lanes];
  std::unique_ptr<double[][64]> group_sums(row_sums ? new double[max_lanes][64] : nullptr);
  for (size_t l = 0; l < lanes; ++l) {
    const size_t from = k + l < count ? k + l : count - 1;
    memcpy(group_digests[l], digests[from], 32);
    group_nonces[l] = nonces[from];
  }
  kernel(job, group_digests, group_nonces, group_results, group_sums.get());
  const size_t used = count - k < lanes ? count - k : lanes;
  memcpy(results + k, group_results, used * 32);
  if (row_sums) memcpy(row_sums + k, group_sums.get(), used * sizeof row_sums[0]);
}

// The reference for one nonce, with its row sums when asked for.
void run_reference(const hoohash_job& job, const uint8_t digest[32], uint64_t nonce,
                   uint8_t result[32], double* row_sums) {
  if (!row_sums) {
    hoohash_matrix_hash(job.matrix, digest, result, nonce);
    return;
  }
  auto detail = std::make_unique<hoohash_detail>();
  hoohash_matrix_hash_detail(job.matrix, digest, nonce, detail.get());
  memcpy(result, detail->result, 32);
  if (!detail->over_limit) memcpy(row_sums, detail->row_sums, sizeof detail->row_sums);
}

// Full groups go to the wide kernel; a tail to the wide kernel when it is at least half full, else
// to the narrow one, and a last few nonces one at a time to the reference (cheaper than a mostly
// empty group).
void run_groups(const path_entry& e, const hoohash_job& job, const uint8_t (*digests)[32],
                const uint64_t* nonces, size_t count, uint8_t (*results)[32],
                double (*row_sums)[64] = nullptr) {
  size_t k = 0;
  auto sums_at = [&](size_t at) { return row_sums ? row_sums + at : nullptr; };
  if (e.kernel) {
    const size_t wide = (size_t)e.lanes, narrow = (size_t)e.narrow_lanes;
    for (; k + wide <= count; k += wide)
      e.kernel(job, digests + k, nonces + k, results + k, sums_at(k));
    if (count - k >= wide / 2) {
      run_padded(e.kernel, wide, job, digests, nonces, k, count, results, row_sums);
      return;
    }
    for (; k < count && count - k >= narrow / 2; k += narrow)
      run_padded(e.narrow, narrow, job, digests, nonces, k, count, results, row_sums);
  }
  for (; k < count; ++k)
    run_reference(job, digests[k], nonces[k], results[k], row_sums ? row_sums[k] : nullptr);
}

}  // namespace

void hoohash_finish_lane(const uint8_t product[32], const uint8_t digest[32], bool over_limit,
                         uint8_t result[32]) {
  if (over_limit) {
    memset(result, 0xFF, 32);
    return;
  }
  uint8_t mixed[32];
  for (int n = 0; n < 32; ++n) mixed[n] = digest[n] ^ product[n];
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, mixed, 32);
  blake3_hasher_finalize(&hasher, result, 32);
}

void hoohash_job_prepare_from_matrix(hoohash_job* job, const hoohash_matrix& matrix,
                                     const uint8_t pre_pow_hash[32], uint64_t timestamp) {
  if (&job->matrix != &matrix) job->matrix = matrix;
  for (int k = 0; k < hoohash_dim * hoohash_dim; ++k)
    job->scaled[k] = hoohash::scaled_element(job->matrix.m[k]);
  hoohash_build_header72(pre_pow_hash, timestamp, job->header72);
}

void hoohash_job_prepare(hoohash_job* job, const uint8_t pre_pow_hash[32], uint64_t timestamp) {
  hoohash_generate_matrix(pre_pow_hash, &job->matrix);
  hoohash_job_prepare_from_matrix(job, job->matrix, pre_pow_hash, timestamp);
}

void hoohash_matrix_hash_batch(const hoohash_job& job, const uint8_t (*header_digests)[32],
                               const uint64_t* nonces, size_t count, uint8_t (*results)[32],
                               double (*row_sums)[64]) {
  run_groups(current_entry(), job, header_digests, nonces, count, results, row_sums);
}

void hoohash_hash_batch(const hoohash_job& job, const uint64_t* nonces, size_t count,
                        uint8_t (*digests)[32]) {
  const path_entry& e = current_entry();
  constexpr size_t block = hoohash_batch_lanes;  // one wide kernel call
  uint8_t header_digests[block][32];
  for (size_t k = 0; k < count; k += block) {
    const size_t n = count - k < block ? count - k : block;
    for (size_t m = 0; m < n; ++m) header_digest(job, nonces[k + m], header_digests[m]);
    run_groups(e, job, header_digests, nonces + k, n, digests + k);
  }
}

size_t hoohash_scan(const hoohash_job& job, uint64_t start, size_t count,
                    const uint8_t target_be[32], uint64_t* found, uint8_t (*found_digests)[32],
                    size_t max_found) {
  constexpr size_t block = hoohash_batch_lanes;
  uint64_t nonces[block];
  uint8_t digests[block][32];
  size_t stored = 0;
  for (size_t k = 0; k < count && stored < max_found; k += block) {
    const size_t n = count - k < block ? count - k : block;
    for (size_t m = 0; m < n; ++m) nonces[m] = start + (uint64_t)(k + m);
    hoohash_hash_batch(job, nonces, n, digests);
    for (size_t m = 0; m < n && stored < max_found; ++m) {
      if (!hoohash_hash_meets_target(digests[m], target_be)) continue;
      found[stored] = nonces[m];
      if (found_digests) memcpy(found_digests[stored], digests[m], 32);
      ++stored;
    }
  }
  return stored;
}

bool hoohash_path_supported(hoohash_path path) { return cpu_supports(path); }

void hoohash_force_path(hoohash_path path) {
  if (path == hoohash_path::automatic) {
    current.store(detect(), std::memory_order_release);
  } else if (cpu_supports(path)) {
    current.store(&entry_for(path), std::memory_order_release);
  }
}

hoohash_path hoohash_path_in_use() { return current_entry().path; }

const char* hoohash_path_name(hoohash_path path) {
  return path == hoohash_path::automatic ? "automatic" : entry_for(path).name;
}

int hoohash_path_lanes(hoohash_path path) {
  return entry_for(path == hoohash_path::automatic ? detect()->path : path).lanes;
}
