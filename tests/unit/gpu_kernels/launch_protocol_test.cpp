// A mining launch as the host sees it: nonces covered, the found-flag protocol, the hash counter,
// the abort flag and timing launches (host build of hoohash_mining_kernel).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../algo/vector_files.h"
#include "core/hex.h"
#include "kernel_test_support.h"

using namespace kernel_test;

namespace {

constexpr int capability = 86;  // matrix in d_mat_fp64_gbl

struct prepared_launch {
  module_symbols symbols;
  launch_buffers buffers;
};

void prepare(prepared_launch& p, const hoohash_test_job& job, uint8_t target_fill) {
  p.symbols.set_matrix(*job.matrix, capability);
  p.buffers.job = job.block;
  memset(p.buffers.job.target_be, target_fill, 32);
}

}  // namespace

TEST(hoohash_launch, hash_counter_covers_the_nonces_asked_rounded_up_to_the_grid) {
  struct row {
    unsigned grid, block;
    uint64_t asked, covered;
  };
  const row rows[] = {{2, 32, 64, 64}, {2, 32, 65, 128}, {2, 32, 1, 64}, {3, 7, 100, 105},
                      {1, 1, 0, 1},    {4, 8, 0, 32},    {1, 5, 5, 5}};
  const hoohash_test_job job = make_hoohash_job(1, 77);
  for (const row& r : rows) {
    prepared_launch p;
    prepare(p, job, 0x00);  // no digest is below zero
    p.buffers.nonces_asked = r.asked;
    run_launch(gpu_hoohash_kernel_name, p.symbols, p.buffers, r.grid, r.block, capability);
    EXPECT_EQ(p.buffers.hashes, r.covered) << r.grid << "x" << r.block << " asked " << r.asked;
    EXPECT_EQ(p.buffers.found, gpu_found_none);
  }
}

TEST(hoohash_launch, reports_a_share_only_from_its_own_nonce_range_and_below_the_target) {
  // Find the nonce `best` with the smallest digest of a window; a target one above its digest
  // admits it alone among the window's nonces. Launches of 64 nonces placed around it must report
  // it exactly when they cover it, and a target equal to its digest must not.
  constexpr unsigned grid = 2, block = 16;
  constexpr uint64_t asked = 40, covered = 64, window = 256;
  const hoohash_test_job job = make_hoohash_job(2, 0);
  uint64_t start = 1000, best = 0;
  uint8_t best_digest[32];
  for (int attempt = 0; attempt < 8; ++attempt, start += window) {
    memset(best_digest, 0xFF, 32);
    for (uint64_t n = start; n < start + window; ++n) {
      uint8_t d[32];
      cpu_hoohash(job, n, d);
      if (le_less(d, best_digest)) {
        memcpy(best_digest, d, 32);
        best = n;
      }
    }
    if (best >= start + covered) break;  // room for a range that ends just before it
  }
  ASSERT_GE(best, start + covered);
  struct row {
    uint64_t base;
    int target_delta;
    bool reported;
  };
  const row rows[] = {
      {best - (covered - 1), 1, true},  // last nonce of the range
      {best, 1, true},                  // first nonce of the range
      {best - covered, 1, false},       // just past the range
      {best, 0, false},                 // a digest equal to the target is no share
  };
  for (const row& r : rows) {
    prepared_launch p;
    prepare(p, job, 0);
    p.buffers.job.nonce_base = r.base;
    target_be_from_digest(best_digest, r.target_delta, p.buffers.job.target_be);
    p.buffers.nonces_asked = asked;
    run_launch(gpu_hoohash_kernel_name, p.symbols, p.buffers, grid, block, capability);
    EXPECT_EQ(p.buffers.hashes, covered);
    if (r.reported) {
      ASSERT_EQ(p.buffers.found, gpu_found_complete) << "base " << r.base;
      EXPECT_EQ(p.buffers.result.nonce, best);
      EXPECT_EQ(bin2hex(p.buffers.result.digest, 32), bin2hex(best_digest, 32));
    } else {
      EXPECT_EQ(p.buffers.found, gpu_found_none)
          << "base " << r.base << " delta " << r.target_delta;
    }
  }
}

TEST(hoohash_launch, keeps_the_first_hit_and_later_hits_leave_it_alone) {
  const hoohash_test_job job = make_hoohash_job(5, 1u << 20);
  prepared_launch p;
  prepare(p, job, 0xFF);  // every digest within the transform limit is a share
  p.buffers.nonces_asked = 96;
  run_threads(gpu_hoohash_kernel_name, p.symbols, p.buffers, 2, 16, capability, 0, 16);
  ASSERT_EQ(p.buffers.found, gpu_found_complete);
  const gpu_result_record first = p.buffers.result;
  EXPECT_GE(first.nonce, job.block.nonce_base);
  EXPECT_LT(first.nonce, job.block.nonce_base + 96);
  EXPECT_EQ((first.nonce - job.block.nonce_base) % 32 < 16, true);  // one of those threads' nonces
  uint8_t expected[32];
  cpu_hoohash(job, first.nonce, expected);
  EXPECT_EQ(bin2hex(first.digest, 32), bin2hex(expected, 32));
  run_threads(gpu_hoohash_kernel_name, p.symbols, p.buffers, 2, 16, capability, 16, 32);
  EXPECT_EQ(p.buffers.found, gpu_found_complete);
  EXPECT_EQ(memcmp(&p.buffers.result, &first, sizeof first), 0);
  EXPECT_EQ(p.buffers.hashes, 96u);
}

TEST(hoohash_launch, a_result_being_written_is_not_touched) {
  const hoohash_test_job job = make_hoohash_job(6, 0);
  prepared_launch p;
  prepare(p, job, 0xFF);
  p.buffers.found = gpu_found_writing;
  p.buffers.nonces_asked = 32;
  run_launch(gpu_hoohash_kernel_name, p.symbols, p.buffers, 1, 32, capability);
  EXPECT_EQ(p.buffers.found, gpu_found_writing);
  const gpu_result_record untouched{};
  EXPECT_EQ(memcmp(&p.buffers.result, &untouched, sizeof untouched), 0);
}

TEST(hoohash_launch, abort_flag_stops_threads_between_nonces) {
  const hoohash_test_job job = make_hoohash_job(7, 0);
  {
    prepared_launch p;
    prepare(p, job, 0xFF);
    p.symbols.set_abort(1);
    p.buffers.nonces_asked = 64;
    run_launch(gpu_hoohash_kernel_name, p.symbols, p.buffers, 2, 8, capability);
    EXPECT_EQ(p.buffers.hashes, 0u);
    EXPECT_EQ(p.buffers.found, gpu_found_none);
  }
  {
    // Raised after half of the threads ran: the rest hash nothing.
    prepared_launch p;
    prepare(p, job, 0x00);
    p.buffers.nonces_asked = 64;  // 4 nonces per thread
    run_threads(gpu_hoohash_kernel_name, p.symbols, p.buffers, 2, 8, capability, 0, 8);
    p.symbols.set_abort(1);
    run_threads(gpu_hoohash_kernel_name, p.symbols, p.buffers, 2, 8, capability, 8, 16);
    EXPECT_EQ(p.buffers.hashes, 32u);
  }
}

TEST(hoohash_launch, timing_launches_hash_but_never_report) {
  const hoohash_test_job job = make_hoohash_job(8, 0);
  prepared_launch p;
  prepare(p, job, 0xFF);
  p.buffers.mode = gpu_mode_timing;
  p.buffers.nonces_asked = 48;
  run_launch(gpu_hoohash_kernel_name, p.symbols, p.buffers, 3, 16, capability);
  EXPECT_EQ(p.buffers.hashes, 48u);
  EXPECT_EQ(p.buffers.found, gpu_found_none);
  const gpu_result_record untouched{};
  EXPECT_EQ(memcmp(&p.buffers.result, &untouched, sizeof untouched), 0);
}

TEST(hoohash_launch, a_nonce_over_the_transform_limit_is_never_a_share) {
  // Its digest is 32 bytes of 0xFF, which not even the all-0xFF target admits.
  int over_limit_rows = 0;
  for (const auto& r : vectors::load("hoohash_v110.tsv")) {
    if (std::stoi(r[4]) <= hoohash_max_transforms) continue;
    const auto pre_pow_hash = vectors::bytes(r[0]);
    ASSERT_EQ(pre_pow_hash.size(), 32u);
    const hoohash_test_job job =
        make_hoohash_job(pre_pow_hash.data(), std::stoull(r[1]), std::stoull(r[2]));
    prepared_launch p;
    prepare(p, job, 0xFF);
    p.buffers.nonces_asked = 1;
    run_launch(gpu_hoohash_kernel_name, p.symbols, p.buffers, 1, 1, capability);
    EXPECT_EQ(p.buffers.hashes, 1u);
    EXPECT_EQ(p.buffers.found, gpu_found_none) << r[0] << " " << r[2];
    ++over_limit_rows;
  }
  EXPECT_GT(over_limit_rows, 0);
}

TEST(hoohash_launch, a_module_without_the_matrix_hashes_nothing) {
  const hoohash_test_job job = make_hoohash_job(9, 0);
  prepared_launch p;
  prepare(p, job, 0xFF);
  p.symbols.drop("d_mat_fp64_gbl");
  p.buffers.nonces_asked = 8;
  run_launch(gpu_hoohash_kernel_name, p.symbols, p.buffers, 1, 8, capability);
  EXPECT_EQ(p.buffers.hashes, 0u);
  EXPECT_EQ(p.buffers.found, gpu_found_none);
}

TEST(hoohash_launch, kernel_names_resolve_to_host_bodies) {
  EXPECT_NE(gpu_host_kernel(gpu_hoohash_kernel_name), nullptr);
  EXPECT_NE(gpu_host_kernel(gpu_pepew_kernel_name), nullptr);
  EXPECT_NE(gpu_host_kernel(gpu_smoke_kernel_name), nullptr);
  EXPECT_EQ(gpu_host_kernel("hoohash_mining_kernel_v2"), nullptr);
  EXPECT_EQ(gpu_host_kernel(nullptr), nullptr);
}
