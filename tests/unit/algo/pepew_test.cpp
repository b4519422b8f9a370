// PEPEPOW: vectors, the nonce-free matrix seed, merkle rebuild on public blocks, xnonce2 counters,
// nonce plans.
#include "algo/pepew.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "algo/targets.h"
#include "vector_files.h"

namespace {

std::vector<uint8_t> reversed(std::vector<uint8_t> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

TEST(pepew_hash, matches_every_vector_row) {
  const auto rows = vectors::load("pepew.tsv");
  ASSERT_GT(rows.size(), 40u);
  auto matrix = std::make_unique<hoohash_matrix>();
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 4u);
    const auto header = vectors::bytes(r[0]);
    ASSERT_EQ(header.size(), 80u);
    uint8_t result[32];
    pepew_hash(header.data(), result);
    EXPECT_EQ(vectors::hex(result, 32), r[1]) << r[0];
    // The thread path: matrix prepared once per header, then the stored nonce hashed.
    pepew_prepare_matrix(header.data(), matrix.get());
    uint8_t again[32];
    pepew_hash_with_matrix(*matrix, header.data(), again);
    EXPECT_EQ(vectors::hex(again, 32), r[1]);
    if (std::stoi(r[2]) <= hoohash_max_transforms) {
      const auto node = reversed(vectors::bytes(r[3]));
      EXPECT_EQ(vectors::hex(node.data(), 32), r[1]) << "node prints the digest reversed";
    }
  }
}

TEST(pepew_hash, batch_matches_one_shot_on_every_path) {
  const auto rows = vectors::load("pepew.tsv");
  auto job = std::make_unique<hoohash_job>();
  for (hoohash_path path : {hoohash_path::reference, hoohash_path::avx2, hoohash_path::avx512}) {
    if (!hoohash_path_supported(path)) continue;
    hoohash_force_path(path);
    for (size_t r = 0; r < rows.size(); r += 9) {
      auto header = vectors::bytes(rows[r][0]);
      pepew_job_prepare(job.get(), header.data());
      // The vector row's own nonce first, then nonces around it (a lane-unaligned count).
      std::vector<uint32_t> nonces(131);
      nonces[0] = (uint32_t)header[76] | (uint32_t)header[77] << 8 | (uint32_t)header[78] << 16 |
                  (uint32_t)header[79] << 24;
      for (size_t k = 1; k < nonces.size(); ++k)
        nonces[k] = nonces[0] + (uint32_t)(k * 0x01000001u);
      std::vector<std::array<uint8_t, 32>> got(nonces.size());
      pepew_hash_batch(*job, header.data(), nonces.data(), nonces.size(),
                       reinterpret_cast<uint8_t(*)[32]>(got.data()));
      EXPECT_EQ(vectors::hex(got[0].data(), 32), rows[r][1]) << hoohash_path_name(path);
      for (size_t k = 1; k < nonces.size(); k += 13) {
        for (int b = 0; b < 4; ++b) header[76 + b] = (uint8_t)(nonces[k] >> (8 * b));
        uint8_t expected[32];
        pepew_hash(header.data(), expected);
        EXPECT_EQ(memcmp(got[k].data(), expected, 32), 0)
            << hoohash_path_name(path) << " nonce " << nonces[k];
      }
    }
  }
  hoohash_force_path(hoohash_path::automatic);
}

TEST(pepew_hash, matrix_seed_ignores_the_nonce) {
  uint8_t a[80], b[80];
  for (int i = 0; i < 80; ++i) a[i] = (uint8_t)(i * 13 + 5);
  memcpy(b, a, 80);
  b[76] ^= 0xFF;
  b[79] ^= 0x80;
  uint8_t seed_a[32], seed_b[32];
  pepew_matrix_seed(a, seed_a);
  pepew_matrix_seed(b, seed_b);
  EXPECT_EQ(memcmp(seed_a, seed_b, 32), 0);
  b[75] ^= 1;  // the byte before the nonce is part of the seed
  pepew_matrix_seed(b, seed_b);
  EXPECT_NE(memcmp(seed_a, seed_b, 32), 0);
}

TEST(pepew_scan, try_nonce_stores_the_nonce_and_tests_big_endian) {
  const auto rows = vectors::load("pepew.tsv");
  const auto& r = rows.front();
  auto header = vectors::bytes(r[0]);
  const uint32_t nonce = (uint32_t)header[76] | (uint32_t)header[77] << 8 |
                         (uint32_t)header[78] << 16 | (uint32_t)header[79] << 24;
  memset(header.data() + 76, 0, 4);
  auto matrix = std::make_unique<hoohash_matrix>();
  pepew_prepare_matrix(header.data(), matrix.get());
  // A target equal to the digest (read big-endian) admits it; one below does not.
  const auto digest = vectors::bytes(r[1]);
  uint32_t target[8];
  for (int w = 0; w < 8; ++w) {
    const uint8_t* p = digest.data() + 28 - 4 * w;  // word w holds big-endian bytes 28-4w .. 31-4w
    target[w] = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
  }
  uint8_t out[32];
  EXPECT_TRUE(pepew_try_nonce(*matrix, header.data(), nonce, target, out));
  EXPECT_EQ(vectors::hex(out, 32), r[1]);
  EXPECT_EQ(vectors::hex(header.data(), 80), r[0]);
  int w = 0;
  while (target[w] == 0) ++w;
  target[w] -= 1;
  EXPECT_FALSE(pepew_try_nonce(*matrix, header.data(), nonce, target, out));
}

std::vector<uint8_t> from_hex(const char* text) { return vectors::bytes(text); }

// Bitcoin's block 170: its coinbase and one branch (the second transaction) give the published
// merkle root.
const char* block170_coinbase =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff0704ffff001d"
    "0102ffffffff0100"
    "f2052a01000000434104d46c4968bde02899d2aa0963367c7a6ce34eec332b32e42e5f3407e052d64ac625da6f0718"
    "e7b302140434bd"
    "725706957c092db53805b821a85b23a7ac61725bac00000000";
const char* block170_second_txid =
    "f4184fc596403b9d638783cf57adfe4c75c605f6356fbc91338530e9831e9e16";
const char* block170_root = "7dac2c5666815c17a3b36427de37bb9d2e2c5ccec3f8633eb91a4205cb4c10ff";

TEST(pepew_merkle, rebuild_writes_xnonce2_and_gives_the_published_root) {
  auto coinbase = from_hex(block170_coinbase);
  ASSERT_EQ(coinbase.size(), 134u);
  // The coinbase script's "ffff001d" is used as a 4-byte extranonce2 field at offset 43; blank it
  // so only the rebuild can restore it (xnonce2 0x1d00ffff, little-endian).
  memset(coinbase.data() + 43, 0, 4);
  std::array<uint8_t, 32> branch;
  const auto txid = reversed(from_hex(block170_second_txid));
  std::copy(txid.begin(), txid.end(), branch.begin());
  const std::array<uint8_t, 32> branches[] = {branch};
  pepew_coinbase job{coinbase, 43, 4, branches};
  uint8_t header[80];
  memset(header, 0x5A, 80);
  uint8_t xnonce2[4] = {};
  ASSERT_TRUE(pepew_rebuild_header(job, 0x1d00ffffu, header, xnonce2));
  const auto root = reversed(from_hex(block170_root));
  EXPECT_EQ(vectors::hex(header + 36, 32), vectors::hex(root.data(), 32));
  EXPECT_EQ(vectors::hex(xnonce2, 4), "ffff001d");
  EXPECT_EQ(header[35], 0x5A);  // the rest of the header is untouched
  EXPECT_EQ(header[68], 0x5A);
  // The job's own coinbase is not modified.
  EXPECT_EQ(coinbase[43], 0);
}

TEST(pepew_merkle, genesis_coinbase_without_branches) {
  auto coinbase = from_hex(
      "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff4d04ffff00"
      "1d01044554686520"
      "54696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e6b206f66207365636f6e"
      "64206261696c6f"
      "757420666f722062616e6b73ffffffff0100f2052a01000000434104678afdb0fe5548271967f1a67130b7105cd6"
      "a828e03909a6796"
      "2e0ea1f61deb649f6bc3f4cef38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5fac00000000");
  ASSERT_EQ(coinbase.size(), 204u);
  memset(coinbase.data() + 45, 0, 2);  // a 2-byte field over "001d" takes the low bytes of xnonce2
  pepew_coinbase job{coinbase, 45, 2, {}};
  uint8_t header[80] = {};
  ASSERT_TRUE(pepew_rebuild_header(job, 0xABCD1dffu, header, nullptr));
  EXPECT_NE(vectors::hex(header + 36, 32),
            "3ba3edfd7a7b12b27ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a");
  ASSERT_TRUE(pepew_rebuild_header(job, 0xABCD1d00u, header, nullptr));  // bytes 00 1d
  EXPECT_EQ(vectors::hex(header + 36, 32),
            "3ba3edfd7a7b12b27ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a");
}

TEST(pepew_merkle, wide_extranonce2_gets_four_bytes_and_zeros) {
  std::vector<uint8_t> coinbase(40, 0xEE);  // junk in the field must not survive
  pepew_coinbase job{coinbase, 10, 8, {}};
  uint8_t header[80] = {};
  uint8_t xnonce2[8];
  ASSERT_TRUE(pepew_rebuild_header(job, 0x04030201u, header, xnonce2));
  EXPECT_EQ(vectors::hex(xnonce2, 8), "0102030400000000");
  std::vector<uint8_t> expected = coinbase;
  memcpy(expected.data() + 10, xnonce2, 8);
  uint8_t root[32];
  sha256d(expected.data(), expected.size(), root);
  EXPECT_EQ(memcmp(header + 36, root, 32), 0);
}

TEST(pepew_merkle, jobs_that_cannot_be_rebuilt_leave_the_header_alone) {
  std::vector<uint8_t> coinbase(20, 1);
  const std::vector<uint8_t> none;
  struct case_row {
    std::span<const uint8_t> coinbase;
    size_t offset, size;
  };
  const case_row cases[] = {{none, 0, 4},
                            {coinbase, 0, 0},
                            {coinbase, 17, 4},
                            {coinbase, 21, 1},
                            {coinbase, SIZE_MAX, 4}};
  for (const auto& c : cases) {
    pepew_coinbase job{c.coinbase, c.offset, c.size, {}};
    uint8_t header[80];
    memset(header, 0x77, 80);
    EXPECT_FALSE(pepew_can_rebuild(job));
    EXPECT_FALSE(pepew_rebuild_header(job, 1, header, nullptr));
    for (uint8_t b : header) ASSERT_EQ(b, 0x77);
  }
  pepew_coinbase fits{coinbase, 16, 4, {}};
  EXPECT_TRUE(pepew_can_rebuild(fits));
}

TEST(pepew_merkle, sha256d_of_empty_input) {
  uint8_t out[32];
  sha256d(nullptr, 0, out);
  EXPECT_EQ(vectors::hex(out, 32),
            "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
}

TEST(pepew_scan, cpu_nonce_plans) {
  struct case_row {
    uint32_t work_nonce;
    bool own_header;
    int thread, first_cpu, cpu_threads, total;
    uint32_t start, stride;
  };
  const case_row cases[] = {
      {100, true, 5, 2, 4, 6, 100, 1},         // own header: upward by one
      {100, false, 5, 2, 4, 6, 103, 4},        // shared header: offset from the first CPU thread
      {100, false, 1, 2, 4, 6, 101, 4},        // before the first CPU thread: plus its own index
      {100, false, 3, 0, 0, 6, 103, 6},        // no CPU count: the total thread count
      {100, false, 0, 0, 1, 1, 100, 1},        // one thread
      {0xFFFFFFFFu, false, 3, 1, 4, 4, 1, 4},  // wraps like the 32-bit nonce it is
  };
  for (const auto& c : cases) {
    const pepew_nonce_plan plan = pepew_cpu_nonce_plan(c.work_nonce, c.own_header, c.thread,
                                                       c.first_cpu, c.cpu_threads, c.total);
    EXPECT_EQ(plan.start, c.start) << c.thread;
    EXPECT_EQ(plan.stride, c.stride) << c.thread;
  }
}

TEST(pepew_xnonce2_Threaded, counters_hand_out_distinct_nonzero_values_across_threads) {
  constexpr int threads = 4, per_thread = 50;
  std::vector<uint32_t> taken[2][threads];
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int k = 0; k < per_thread; ++k) {
        taken[0][t].push_back(pepew_take_xnonce2(pepew_counter::cpu));
        taken[1][t].push_back(pepew_take_xnonce2(pepew_counter::gpu));
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int c = 0; c < 2; ++c) {
    std::set<uint32_t> all;
    for (const auto& list : taken[c])
      for (uint32_t v : list) {
        EXPECT_NE(v, 0u);
        all.insert(v);
      }
    EXPECT_EQ(all.size(), (size_t)threads * per_thread);
    EXPECT_EQ(*all.rbegin() - *all.begin(),
              (uint32_t)(threads * per_thread - 1));  // consecutive (no wrap)
  }
}

}  // namespace
