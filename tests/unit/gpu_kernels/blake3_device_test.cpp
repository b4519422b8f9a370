// The kernels' own BLAKE3 against the BLAKE3 library, over the lengths around block boundaries.
#include "gpu/kernels/blake3_device.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/hex.h"

TEST(blake3_device, matches_the_library_for_one_chunk_inputs) {
  const uint32_t lengths[] = {0,  1,  3,   31,  32,  33,  63,   64,  65,
                              76, 80, 127, 128, 129, 500, 1023, 1024};
  std::vector<uint8_t> input(1024);
  for (size_t i = 0; i < input.size(); ++i) input[i] = (uint8_t)(i * 131 + (i >> 8) * 7 + 5);
  for (uint32_t length : lengths) {
    uint8_t expected[32], got[32];
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, input.data(), length);
    blake3_hasher_finalize(&hasher, expected, 32);
    blake3_device::hash(input.data(), length, got);
    EXPECT_EQ(bin2hex(got, 32), bin2hex(expected, 32)) << "length " << length;
  }
}

TEST(blake3_device, split_header_blocks_equal_the_one_shot_hash) {
  // The kernels hash an 80-byte header as a cached first block plus a last block of 16 bytes.
  uint8_t header[80];
  for (int i = 0; i < 80; ++i) header[i] = (uint8_t)(255 - 3 * i);
  uint32_t first[16], tail[4], cv[8], digest[8];
  for (int w = 0; w < 16; ++w) first[w] = kernel_load_le32(header + 4 * w);
  for (int w = 0; w < 4; ++w) tail[w] = kernel_load_le32(header + 64 + 4 * w);
  uint32_t iv[8];
  blake3_device::load_iv(iv);
  blake3_device::compress(iv, first, 64, blake3_device::chunk_start, cv);
  uint32_t last[16] = {tail[0], tail[1], tail[2], tail[3]};
  blake3_device::compress(cv, last, 16, blake3_device::chunk_end | blake3_device::root, digest);
  uint8_t got[32], expected[32];
  blake3_device::store_words(digest, got);
  blake3_device::hash(header, 80, expected);
  EXPECT_EQ(bin2hex(got, 32), bin2hex(expected, 32));
}
