// What differs between the device build and the host build of the kernel bodies: function
// qualifiers, loop pragmas, atomics and bit casts. Everything else is shared source.
#pragma once

#include <cstdint>
#include <cstring>

#include "gpu/kernels/kernel_abi.h"

#if defined(__CUDACC__)
#define KERNEL_FN __host__ __device__ __forceinline__
// One out-of-line copy for code that is rare per element (the transform path), so unrolled loops
// stay small.
#define KERNEL_OUTLINE __host__ __device__ __noinline__
#define KERNEL_PRAGMA(text) _Pragma(#text)
#define KERNEL_UNROLL(n) KERNEL_PRAGMA(unroll n)
#else
#define KERNEL_FN inline
#define KERNEL_OUTLINE inline
#define KERNEL_PRAGMA(text) _Pragma(#text)
#define KERNEL_UNROLL(n) KERNEL_PRAGMA(GCC unroll n)
#endif

KERNEL_FN uint32_t kernel_rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

KERNEL_FN uint32_t kernel_bswap32(uint32_t x) {
  return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}

KERNEL_FN uint32_t kernel_load_le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

KERNEL_FN uint32_t kernel_load_be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

KERNEL_FN uint64_t kernel_double_bits(double x) {
#if defined(__CUDA_ARCH__)
  return (uint64_t)__double_as_longlong(x);
#else
  uint64_t bits;
  memcpy(&bits, &x, sizeof bits);
  return bits;
#endif
}

// Found flag 0 -> 2: true for the one thread of a launch that may write the result.
KERNEL_FN bool kernel_claim_result(uint32_t* found) {
#if defined(__CUDA_ARCH__)
  return atomicCAS(found, gpu_found_none, gpu_found_writing) == gpu_found_none;
#else
  uint32_t expected = gpu_found_none;
  return __atomic_compare_exchange_n(found, &expected, gpu_found_writing, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED);
#endif
}

// Found flag 2 -> 1 once the result record is written: the host accepts the record only then.
KERNEL_FN void kernel_publish_result(uint32_t* found) {
#if defined(__CUDA_ARCH__)
  __threadfence_system();  // the record reaches host memory before the flag does
  *(volatile uint32_t*)found = gpu_found_complete;
#else
  __atomic_store_n(found, gpu_found_complete, __ATOMIC_RELEASE);
#endif
}

KERNEL_FN void kernel_add_u64(uint64_t* counter, uint64_t n) {
#if defined(__CUDA_ARCH__)
  atomicAdd((unsigned long long*)counter, (unsigned long long)n);
#else
  __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
#endif
}

KERNEL_FN void kernel_add_u32(uint32_t* counter, uint32_t n) {
#if defined(__CUDA_ARCH__)
  atomicAdd(counter, n);
#else
  __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
#endif
}

// The host may raise the abort flag while a launch runs: read it afresh every time.
KERNEL_FN bool kernel_flag_set(const uint32_t* flag) {
#if defined(__CUDA_ARCH__)
  return *(const volatile uint32_t*)flag != 0;
#else
  return __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
#endif
}
