// Test stand-in for the host kernel bodies, linked into the fake libcuda.so.1 until the real
// bodies are built: simple kernels whose results tell the tests which threads ran, with which
// arguments, symbols and capability.
//   smoke:   adds 1 to its counter per thread.
//   hoohash: adds 1 to the hash counter and the thread index to result->unused per thread; in
//            mining mode, thread (job_counter % threads) reports nonce base + its index with the
//            digest = c_PrevHeader, last byte replaced by the capability.
#include <cstring>

#include "gpu/kernels/kernel_abi.h"
#include "gpu/kernels/kernel_host.h"

namespace {

template <typename T>
T argument(const gpu_host_launch& launch, int index) {
  T value;
  std::memcpy(&value, launch.parameters[index], sizeof value);
  return value;
}

void smoke(const gpu_host_launch& launch, uint64_t first, uint64_t end) {
  auto* counter = argument<uint32_t*>(launch, 0);
  for (uint64_t thread = first; thread < end; thread++)
    __atomic_fetch_add(counter, 1u, __ATOMIC_RELAXED);
}

void hoohash(const gpu_host_launch& launch, uint64_t first, uint64_t end) {
  auto* job = argument<gpu_job_block*>(launch, 0);
  auto* found = argument<uint32_t*>(launch, 1);
  auto* result = argument<gpu_result_record*>(launch, 2);
  auto* hashes = argument<uint64_t*>(launch, 3);
  const uint32_t mode = argument<uint32_t>(launch, 5);
  const uint64_t threads = uint64_t{launch.grid} * launch.block;
  const uint64_t hit = job->job_counter % threads;
  for (uint64_t thread = first; thread < end; thread++) {
    __atomic_fetch_add(hashes, uint64_t{1}, __ATOMIC_RELAXED);
    __atomic_fetch_add(&result->unused, thread, __ATOMIC_RELAXED);
    if (mode != gpu_mode_mining || thread != hit) continue;
    const void* header = launch.symbols.find(launch.symbols.context, "c_PrevHeader");
    if (header) std::memcpy(result->digest, header, sizeof result->digest);
    result->digest[31] = static_cast<uint8_t>(launch.capability);
    result->nonce = job->nonce_base + thread;
    __atomic_store_n(found, gpu_found_complete, __ATOMIC_RELEASE);
  }
}

}  // namespace

gpu_host_kernel_fn gpu_host_kernel(const char* name) {
  if (std::strcmp(name, gpu_smoke_kernel_name) == 0) return smoke;
  if (std::strcmp(name, gpu_hoohash_kernel_name) == 0) return hoohash;
  return nullptr;
}
