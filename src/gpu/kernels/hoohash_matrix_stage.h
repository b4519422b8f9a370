// The per-nonce Hoohash matrix stage in kernel form: header digest words in, digest words out, with
// the transform limit. The element arithmetic is hoohash_element.h's, shared with the CPU.
#pragma once

#include <cstdint>

#include "algo/hoohash.h"
#include "algo/hoohash_element.h"
#include "algo/hoohash_element_int.h"
#include "gpu/kernels/blake3_device.h"
#include "gpu/kernels/device_math.h"
#include "gpu/kernels/kernel_support.h"

namespace kernel_hoohash {

// Words of per-thread scratch a mining launch gives each thread (36 bytes of shared memory): the
// eight header digest words, read by every row. Nine, not eight, so that the threads of a warp
// fall in distinct banks.
constexpr int scratch_words = 9;
static_assert(scratch_words * 4 == gpu_shared_bytes_per_thread, "scratch is the launch's share");

// The transform-path term, kept out of line: it runs for about 2% of elements and holds the
// largest code (sin, cos, exp).
KERNEL_OUTLINE double transform_term(double m, double p, double v, double n8) {
  return hoohash::transform_term(m, p, v, n8, gpu_device_math{});
}

// Whether a matrix source chains its plain path on integer units: it then also gives
// scaled_bits(k), the bits of the prepared entry M[k] x 1e-4.
template <class Matrix>
constexpr bool chains_on_integers() {
  if constexpr (requires { Matrix::integer_chain; }) {
    return Matrix::integer_chain;
  } else {
    return false;
  }
}

// One row: 64 elements. Z carries over from the previous row; returns the row sum.
template <class Matrix>
KERNEL_FN double row_sum(const Matrix& matrix, int row, const uint32_t* digest_words, double p,
                         double n8, double* z, int* transforms) {
  double acc = 0.0;
  KERNEL_UNROLL(1)
  for (int w = 0; w < 8; ++w) {
    const uint32_t word = digest_words[w];
    KERNEL_UNROLL(8)
    for (int e = 0; e < 8; ++e) {
      // Digest byte 4w + e/2, high nibble first.
      const double v = (double)((word >> (4 * (e ^ 1))) & 0xFu);
      const double m = matrix.element(row * 64 + w * 8 + e);
      double d;
      if (hoohash::takes_transform(*z)) {
        d = transform_term(m, p, v, n8);
        ++*transforms;
      } else {
        d = hoohash::plain_term(hoohash::scaled_element(m), v);
      }
      acc = acc + d;
      *z = hoohash::next_z(acc);
    }
  }
  return acc;
}

// The same row with the running sum carried on integers (hoohash_element_int.h): every step but the
// transform term, so the plain path runs no double instruction. *transform_next carries Z's test
// over from the previous row.
template <class Matrix>
KERNEL_FN hoohash_int::int_double row_sum_int(const Matrix& matrix, int row,
                                              const uint32_t* digest_words, double p, double n8,
                                              bool* transform_next, int* transforms) {
  hoohash_int::int_double acc{0, 0};
  KERNEL_UNROLL(1)
  for (int w = 0; w < 8; ++w) {
    const uint32_t word = digest_words[w];
    KERNEL_UNROLL(8)
    for (int e = 0; e < 8; ++e) {
      // Digest byte 4w + e/2, high nibble first.
      const uint32_t v = (word >> (4 * (e ^ 1))) & 0xFu;
      const int k = row * 64 + w * 8 + e;
      hoohash_int::int_double d;
      if (*transform_next) {
        d = hoohash_int::unpack(
            kernel_double_bits(transform_term(matrix.element(k), p, (double)v, n8)));
        ++*transforms;
      } else {
        d = hoohash_int::plain_term(matrix.scaled_bits(k), v);
      }
      acc = hoohash_int::add(acc, d);
      *transform_next = hoohash_int::takes_transform(acc);
    }
  }
  return acc;
}

// The rows of the matrix stage in either arithmetic; fold_byte folds a pair of row sums.
template <class Matrix, bool integers = chains_on_integers<Matrix>()>
struct row_chain;

template <class Matrix>
struct row_chain<Matrix, false> {
  double z = 0.0;
  using sum = double;
  KERNEL_FN sum next(const Matrix& matrix, int row, const uint32_t* words, double p, double n8,
                     int* transforms) {
    return row_sum(matrix, row, words, p, n8, &z, transforms);
  }
  static KERNEL_FN uint32_t fold_byte(sum even, sum odd) { return hoohash::fold_pair(even, odd); }
};

template <class Matrix>
struct row_chain<Matrix, true> {
  bool transform_next = true;  // Z starts at 0
  using sum = hoohash_int::int_double;
  KERNEL_FN sum next(const Matrix& matrix, int row, const uint32_t* words, double p, double n8,
                     int* transforms) {
    return row_sum_int(matrix, row, words, p, n8, &transform_next, transforms);
  }
  static KERNEL_FN uint32_t fold_byte(sum even, sum odd) {
    return (uint8_t)(hoohash_int::truncate(even) + hoohash_int::truncate(odd));
  }
};

// Matrix stage and final BLAKE3 of one header digest (digest_words: eight little-endian words);
// only the low byte of nonce is read. The result is 32 bytes of 0xFF above the transform limit.
template <class Matrix>
KERNEL_FN void matrix_hash(const Matrix& matrix, const uint32_t* digest_words, uint64_t nonce,
                           uint32_t result[8]) {
  uint32_t seed = 0;
  KERNEL_UNROLL(8)
  for (int w = 0; w < 8; ++w) seed ^= digest_words[w];
  const double p = (double)kernel_bswap32(seed);  // the XOR of the big-endian groups
  const double n8 = (double)(nonce & 0xFF);
  row_chain<Matrix> chain;
  int transforms = 0;
  typename row_chain<Matrix>::sum even_row{};
  uint32_t product[8] = {};
  KERNEL_UNROLL(1)
  for (int i = 0; i < 64; ++i) {
    const auto acc = chain.next(matrix, i, digest_words, p, n8, &transforms);
    if (transforms > hoohash_max_transforms) {
      KERNEL_UNROLL(8)
      for (int w = 0; w < 8; ++w) result[w] = 0xFFFFFFFFu;
      return;
    }
    if ((i & 1) == 0) {
      even_row = acc;
    } else {
      const uint32_t byte = row_chain<Matrix>::fold_byte(even_row, acc);
      product[i >> 3] |= byte << (8 * ((i >> 1) & 3));
    }
  }
  uint32_t block[16] = {};
  KERNEL_UNROLL(8)
  for (int w = 0; w < 8; ++w) block[w] = digest_words[w] ^ product[w];
  uint32_t iv[8];
  blake3_device::load_iv(iv);
  blake3_device::compress(
      iv, block, 32, blake3_device::chunk_start | blake3_device::chunk_end | blake3_device::root,
      result);
}

// The first 64-byte block of an 80-byte header whose nonce lies in the second block: its chaining
// value is the same for every nonce, so a thread computes it once.
KERNEL_FN void header_first_block(const uint32_t block[16], uint32_t cv[8]) {
  uint32_t iv[8];
  blake3_device::load_iv(iv);
  blake3_device::compress(iv, block, blake3_device::block_bytes, blake3_device::chunk_start, cv);
}

// The header digest from that chaining value and the header's last 16 bytes (four words).
KERNEL_FN void header_last_block(const uint32_t cv[8], const uint32_t tail[4], uint32_t digest[8]) {
  uint32_t block[16] = {tail[0], tail[1], tail[2], tail[3]};
  blake3_device::compress(cv, block, 16, blake3_device::chunk_end | blake3_device::root, digest);
}

}  // namespace kernel_hoohash
