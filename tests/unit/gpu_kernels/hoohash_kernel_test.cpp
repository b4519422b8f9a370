// The host build of the Hoohash kernel body against the CPU reference and the network's vectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "../algo/vector_files.h"
#include "core/hex.h"
#include "gpu/kernels/hoohash_kernel_body.h"
#include "hoohash_digest_support.h"
#include "kernel_test_support.h"

using namespace kernel_test;

namespace {

struct matrix_symbols {
  const double* m;
  double element(int k) const { return m[k]; }
  bool abort_requested() const { return false; }
};

// The digest the kernel body computes for one nonce of a job.
std::string kernel_digest(const hoohash_test_job& job, uint64_t nonce) {
  uint64_t reported = 0;
  std::string digest = body_digest(matrix_symbols{job.matrix->m}, job.block, nonce, &reported);
  EXPECT_EQ(reported, nonce);
  return digest;
}

}  // namespace

TEST(hoohash_kernel_digests, match_the_cpu_reference_over_several_jobs) {
  // Nonce ranges across a low-byte wrap, a 32-bit carry and the top of the 64-bit range.
  const uint64_t bases[] = {0, 0xFFFFFF80ULL, 0x123456789ABCULL, 0xFFFFFFFFFFFFFC00ULL, 1ULL << 63};
  int checked = 0;
  for (uint64_t job_seed = 0; job_seed < 5; ++job_seed) {
    const hoohash_test_job job = make_hoohash_job(job_seed + 11, 0);
    for (uint64_t k = 0; k < 640; ++k) {
      const uint64_t nonce = bases[job_seed] + k;
      ASSERT_EQ(kernel_digest(job, nonce), cpu_digest(job, nonce))
          << "job " << job_seed << " nonce " << nonce;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 3200);
}

TEST(hoohash_kernel_digests, match_every_network_vector_row) {
  int rows = 0, over_limit = 0;
  for (const auto& r : vectors::load("hoohash_v110.tsv")) {
    const auto pre_pow_hash = vectors::bytes(r[0]);
    ASSERT_EQ(pre_pow_hash.size(), 32u);
    const uint64_t nonce = std::stoull(r[2]);
    const hoohash_test_job job = make_hoohash_job(pre_pow_hash.data(), std::stoull(r[1]), 0);
    EXPECT_EQ(kernel_digest(job, nonce), r[3]) << "row " << rows;
    if (std::stoi(r[4]) > hoohash_max_transforms) ++over_limit;
    ++rows;
  }
  EXPECT_GT(rows, 200);
  EXPECT_GT(over_limit, 0);  // the transform limit is exercised
}

TEST(hoohash_kernel_matrix, read_from_the_symbol_the_capability_uses) {
  // const_mat on full double-rate devices, d_mat_fp64_gbl elsewhere: the other holds another job's
  // matrix, so reading the wrong one gives another digest.
  const hoohash_test_job job = make_hoohash_job(3, 5000);
  const hoohash_test_job other = make_hoohash_job(4, 5000);
  for (int capability : {60, 70, 75, 80, 86, 89, 90, 100, 120}) {
    const bool in_constant = gpu_full_fp64_capability(capability);
    module_symbols symbols;
    symbols.set(in_constant ? "const_mat" : "d_mat_fp64_gbl", job.matrix->m, sizeof job.matrix->m);
    symbols.set(in_constant ? "d_mat_fp64_gbl" : "const_mat", other.matrix->m,
                sizeof other.matrix->m);
    launch_buffers buffers;
    buffers.job = job.block;
    memset(buffers.job.target_be, 0xFF, 32);
    buffers.nonces_asked = 1;
    run_launch(gpu_hoohash_kernel_name, symbols, buffers, 1, 1, capability);
    ASSERT_EQ(buffers.found, gpu_found_complete) << "capability " << capability;
    EXPECT_EQ(buffers.result.nonce, 5000u);
    EXPECT_EQ(bin2hex(buffers.result.digest, 32), cpu_digest(job, 5000))
        << "capability " << capability;
  }
}
