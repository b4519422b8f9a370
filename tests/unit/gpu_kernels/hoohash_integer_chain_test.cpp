// The integer-chain Hoohash kernel (the images of GPUs without full-rate FP64) against the CPU
// reference: direct calls of the body, launches the way the fake driver runs them, and the
// network's vectors.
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

// The matrix and the prepared matrix as an integer-chain image reads them.
struct integer_symbols {
  const double* m;
  const double* scaled;
  static constexpr bool integer_chain = true;
  double element(int k) const { return m[k]; }
  uint64_t scaled_bits(int k) const { return kernel_double_bits(scaled[k]); }
  bool abort_requested() const { return false; }
};

struct prepared_job {
  hoohash_test_job job;
  std::vector<double> scaled = std::vector<double>(4096);
  explicit prepared_job(hoohash_test_job j) : job(std::move(j)) {
    for (int i = 0; i < 4096; ++i) scaled[i] = hoohash::scaled_element(job.matrix->m[i]);
  }
};

std::string integer_digest(const prepared_job& p, uint64_t nonce) {
  uint64_t reported = 0;
  return body_digest(integer_symbols{p.job.matrix->m, p.scaled.data()}, p.job.block, nonce,
                     &reported);
}

}  // namespace

static_assert(kernel_hoohash::chains_on_integers<integer_symbols>());

TEST(hoohash_integer_chain, digests_match_the_cpu_reference_over_several_jobs) {
  const uint64_t bases[] = {0, 0xFFFFFF80ULL, 0x123456789ABCULL, 0xFFFFFFFFFFFFFC00ULL, 1ULL << 63};
  int over_limit = 0;
  for (uint64_t job_seed = 0; job_seed < 5; ++job_seed) {
    const prepared_job p(make_hoohash_job(job_seed + 21, 0));
    for (uint64_t k = 0; k < 800; ++k) {
      const uint64_t nonce = bases[job_seed] + k;
      const std::string cpu = cpu_digest(p.job, nonce);
      ASSERT_EQ(integer_digest(p, nonce), cpu) << "job " << job_seed << " nonce " << nonce;
      if (cpu == std::string(64, 'f')) ++over_limit;
    }
  }
  EXPECT_LT(over_limit, 4000);  // real digests, not the limit's 0xFF pattern throughout
}

TEST(hoohash_integer_chain, digests_match_every_network_vector_row) {
  int rows = 0;
  for (const auto& r : vectors::load("hoohash_v110.tsv")) {
    const auto pre_pow_hash = vectors::bytes(r[0]);
    ASSERT_EQ(pre_pow_hash.size(), 32u);
    const prepared_job p(make_hoohash_job(pre_pow_hash.data(), std::stoull(r[1]), 0));
    EXPECT_EQ(integer_digest(p, std::stoull(r[2])), r[3]) << "row " << rows;
    ++rows;
  }
  EXPECT_GT(rows, 200);
}

// The host body runs the arithmetic the loaded image carries: an image with the prepared matrix
// chains on integers and reads its plain terms there. With another job's prepared matrix in it,
// the digest changes; with the right one, it is the CPU's.
TEST(hoohash_integer_chain, launch_reads_the_prepared_matrix_when_the_image_has_one) {
  const hoohash_test_job job = make_hoohash_job(3, 7000);
  const hoohash_test_job other = make_hoohash_job(4, 7000);
  for (const bool right : {true, false}) {
    module_symbols symbols;
    symbols.set_matrix(*job.matrix, 86);
    symbols.add_prepared_matrix(right ? *job.matrix : *other.matrix);
    launch_buffers buffers;
    buffers.job = job.block;
    memset(buffers.job.target_be, 0xFF, 32);
    buffers.nonces_asked = 1;
    run_launch(gpu_hoohash_kernel_name, symbols, buffers, 1, 1, 86);
    ASSERT_EQ(buffers.found, gpu_found_complete);
    EXPECT_EQ(bin2hex(buffers.result.digest, 32) == cpu_digest(job, 7000), right);
  }
}

// A full launch on the integer chain: every thread's nonces, and the share it reports is the CPU's
// digest of that nonce.
TEST(hoohash_integer_chain, launch_over_many_threads_reports_the_cpu_digest) {
  const hoohash_test_job job = make_hoohash_job(9, 1ULL << 40);
  module_symbols symbols;
  symbols.set_matrix(*job.matrix, 89);
  symbols.add_prepared_matrix(*job.matrix);
  launch_buffers buffers;
  buffers.job = job.block;
  // A target that about one nonce in 64 meets.
  memset(buffers.job.target_be, 0xFF, 32);
  buffers.job.target_be[0] = 0x03;
  buffers.nonces_asked = 512;
  run_launch(gpu_hoohash_kernel_name, symbols, buffers, 4, 32, 89);
  EXPECT_EQ(buffers.hashes, 512u);
  ASSERT_EQ(buffers.found, gpu_found_complete);
  EXPECT_EQ(bin2hex(buffers.result.digest, 32), cpu_digest(job, buffers.result.nonce));
  EXPECT_LT(buffers.result.digest[31], 0x04);
}
