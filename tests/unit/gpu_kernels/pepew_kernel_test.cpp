// The host build of the PEPEPOW kernel body against the CPU's PEPEPOW hash, its vectors and its
// share rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "../algo/vector_files.h"
#include "algo/pepew.h"
#include "algo/targets.h"
#include "core/hex.h"
#include "gpu/kernels/pepew_kernel_body.h"
#include "kernel_test_support.h"

using namespace kernel_test;

namespace {

// Gives pepew_nonce_hasher its inputs from plain host arrays. abort_requested is always false, so
// the hasher never stops early. header_le32 reads a little-endian word at a byte offset of the
// 80-byte header, and word_be reads the target's i-th 32-bit word big-endian.
struct pepew_symbols {
  const double* m;
  const uint8_t* header;
  const uint8_t* target_be;
  double element(int k) const { return m[k]; }
  bool abort_requested() const { return false; }
  uint32_t header_le32(int offset) const { return kernel_load_le32(header + offset); }
  uint32_t word_be(int i) const { return kernel_load_be32(target_be + 4 * i); }
};

// Fills the header from a linear congruential generator whose state is first scrambled from the
// seed. Each byte is the top eight bits of the state after one step, so a given seed always
// rebuilds the same header and a failing seed can be replayed.
void random_header(uint32_t seed, uint8_t hdr80[80]) {
  uint32_t x = seed * 2654435761u + 12345;
  for (int i = 0; i < 80; ++i) {
    x = x * 1664525u + 1013904223u;
    hdr80[i] = (uint8_t)(x >> 24);
  }
}

// Hashes one launch index with the kernel's own per-nonce hasher and returns the digest as hex;
// *nonce receives the nonce the hasher actually used. The target is all zero because only the
// digest is checked, and the job block carries nothing but nonce_base.
std::string kernel_digest(const hoohash_matrix& matrix, const uint8_t hdr80[80], uint64_t base,
                          uint64_t index, uint64_t* nonce) {
  const uint8_t target[32] = {};
  const pepew_symbols symbols{matrix.m, hdr80, target};
  gpu_job_block block{};
  block.nonce_base = base;
  const pepew_nonce_hasher<pepew_symbols> hasher(symbols, block);
  // scratch is sized for the kernel body; words receives eight 32-bit digest words, which
  // store_words turns into the 32 digest bytes.
  uint32_t scratch[kernel_hoohash::scratch_words], words[8];
  hasher(index, scratch, words, nonce);
  uint8_t digest[32];
  blake3_device::store_words(words, digest);
  return bin2hex(digest, 32);
}

}  // namespace

// The kernel must hash with the low 32 bits of base + index. For seed 0 the base is 0xFFFFFF00, so
// index 256 gives nonce 0. For seed 1 the base is 2^40 | 0x7FFFFFF0, whose high bits must be
// dropped.
TEST(pepew_kernel_digests, match_the_cpu_hash_with_the_low_32_bits_of_the_nonce) {
  auto matrix = std::make_unique<hoohash_matrix>();
  for (uint32_t seed = 0; seed < 3; ++seed) {
    uint8_t hdr80[80];
    random_header(seed, hdr80);
    // The matrix is built once from the header as drawn and then serves all 400 nonces of the
    // seed.
    pepew_prepare_matrix(hdr80, matrix.get());
    // Bases above 2^32 and a range that wraps the 32-bit nonce.
    const uint64_t base = seed == 0 ? 0xFFFFFF00ULL : (uint64_t)seed << 40 | 0x7FFFFFF0u;
    for (uint64_t index = 0; index < 400; ++index) {
      uint64_t nonce = 0;
      const std::string got = kernel_digest(*matrix, hdr80, base, index, &nonce);
      const uint32_t expected_nonce = (uint32_t)(base + index);
      ASSERT_EQ(nonce, expected_nonce);
      uint8_t header[80], expected[32];
      memcpy(header, hdr80, 80);
      // The nonce is copied in host byte order, which is the header's little-endian order on a
      // little-endian host.
      memcpy(header + pepew_nonce_offset, &expected_nonce, 4);  // little-endian host
      pepew_hash_with_matrix(*matrix, header, expected);
      ASSERT_EQ(got, bin2hex(expected, 32)) << "seed " << seed << " nonce " << expected_nonce;
    }
  }
}

TEST(pepew_kernel_digests, match_every_vector_row) {
  auto matrix = std::make_unique<hoohash_matrix>();
  int rows = 0;
  for (const auto& r : vectors::load("pepew.tsv")) {
    // Column 0 is the 80-byte header and column 1 its expected digest.
    const auto hdr80 = vectors::bytes(r[0]);
    ASSERT_EQ(hdr80.size(), 80u);
    pepew_prepare_matrix(hdr80.data(), matrix.get());
    uint64_t nonce = 0;
    const uint32_t header_nonce = pepew_load_le32(hdr80.data() + pepew_nonce_offset);
    // Passing the header's own nonce as the base with index 0 makes the kernel hash the header
    // exactly as stored.
    EXPECT_EQ(kernel_digest(*matrix, hdr80.data(), header_nonce, 0, &nonce), r[1]) << r[0];
    ++rows;
  }
  // Requiring more than 40 rows makes an empty or truncated vector file fail instead of passing
  // vacuously.
  EXPECT_GT(rows, 40);
}

// The digests are compared with memcmp, that is as big-endian numbers, to find the smallest of the
// 32 nonces 0xFFFFFFE0 to 0xFFFFFFFF. The launch must report that digest at a target equal to it
// and nothing at a target one below it.
TEST(pepew_launch, reports_a_digest_at_or_below_c_target) {
  // The share rule against the CPU's: the smallest digest (read big-endian) of the launch's range
  // is a share at a target equal to it and none one below it.
  uint8_t hdr80[80];
  random_header(9, hdr80);
  auto matrix = std::make_unique<hoohash_matrix>();
  pepew_prepare_matrix(hdr80, matrix.get());
  constexpr uint64_t base = 0xFFFFFFE0ULL;  // the range wraps the 32-bit nonce
  constexpr unsigned grid = 2, block = 16;
  uint8_t best[32];
  memset(best, 0xFF, 32);
  uint32_t best_nonce = 0;
  for (uint64_t i = 0; i < grid * block; ++i) {
    uint8_t header[80], d[32];
    memcpy(header, hdr80, 80);
    const uint32_t nonce = (uint32_t)(base + i);
    memcpy(header + pepew_nonce_offset, &nonce, 4);
    pepew_hash_with_matrix(*matrix, header, d);
    if (memcmp(d, best, 32) < 0) {
      memcpy(best, d, 32);
      best_nonce = nonce;
    }
  }
  for (int delta : {0, -1}) {
    uint8_t target_be[32];
    memcpy(target_be, best, 32);
    // This is a borrow loop from the last byte. Trailing 0x00 bytes become 0xFF, and the loop
    // stops after the first byte that was nonzero before the decrement, e.g. ..., 0x12, 0x00
    // becomes ..., 0x11, 0xFF.
    for (int i = 31; i >= 0 && delta != 0; --i)
      if (target_be[i]-- != 0) break;  // minus one, big-endian
    uint32_t target_words[8];
    for (int w = 0; w < 8; ++w)  // the little-endian word form the CPU's rule takes
      target_words[w] = kernel_load_be32(target_be + 4 * (7 - w));
    const bool cpu_says_share = pepew_hash_meets_target(best, target_words);
    module_symbols symbols;
    symbols.set_matrix(*matrix, 80);
    // Only the first 76 header bytes go to the module; each thread supplies its own nonce.
    symbols.set("c_PepewHdr76", hdr80, 76);
    symbols.set("c_Target", target_be, 32);
    launch_buffers buffers;
    buffers.job.nonce_base = base;
    buffers.nonces_asked = grid * block;
    run_launch(gpu_pepew_kernel_name, symbols, buffers, grid, block, 80);
    EXPECT_EQ(buffers.hashes, grid * block);
    // Checks that the CPU rule flips at the same boundary, so both rules count a digest equal to
    // the target as a share.
    EXPECT_EQ(cpu_says_share, delta == 0);
    if (delta == 0) {
      ASSERT_EQ(buffers.found, gpu_found_complete);
      EXPECT_EQ(buffers.result.nonce, best_nonce);
      EXPECT_EQ(bin2hex(buffers.result.digest, 32), bin2hex(best, 32));
    } else {
      EXPECT_EQ(buffers.found, gpu_found_none);
    }
  }
}
