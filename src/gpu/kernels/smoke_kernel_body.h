// Body of gpu_torture_smoke_test_kernel: every thread mixes integers and runs a chain of double
// operations (fma, sqrt, division, conversions), then adds its value to the counter. Each operation
// is correctly rounded, so a healthy device leaves the same sum as the host build of this body.
#pragma once

#include <cmath>
#include <cstdint>

#include "gpu/kernels/kernel_support.h"

KERNEL_FN uint32_t smoke_thread_value(uint32_t thread) {
  uint32_t h = (thread * 0x9E3779B9u) ^ 0x7F4A7C15u;
  double x = 1.0 + (double)thread * 0x1p-18;
  KERNEL_UNROLL(1)
  for (int r = 0; r < 24; ++r) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    const double y = 1.0 + (double)(h >> 12) * 0x1p-20;  // in [1, 2)
    x = sqrt(fma(x, y, (double)(h % 1000u)));            // stays below about 50
    x = x / y + 0.5 * (double)r;
    h += (uint32_t)(int64_t)(x * 1024.0);
  }
  const uint64_t bits = kernel_double_bits(x);
  return h ^ (uint32_t)bits ^ (uint32_t)(bits >> 32);
}

KERNEL_FN void smoke_thread(uint32_t* counter, uint64_t thread) {
  kernel_add_u32(counter, smoke_thread_value((uint32_t)thread));
}
