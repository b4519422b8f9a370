// Test helpers for the host-built kernel bodies: a module's symbol storage, jobs with their CPU
// matrices, and launches through gpu_host_kernel with their mapped buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/hoohash.h"
#include "algo/hoohash_element.h"
#include "gpu/kernels/kernel_abi.h"
#include "gpu/kernels/kernel_host.h"

namespace kernel_test {

// Storage for every symbol of a mining image, found by name as the fake driver does.
class module_symbols {
 public:
  module_symbols() {
    for (const auto& s : gpu_module_symbols) storage_[s.name].assign(s.bytes, 0);
  }
  void* find(const char* name) {
    auto it = storage_.find(name);
    return it == storage_.end() ? nullptr : it->second.data();
  }
  void set(const char* name, const void* data, size_t size) { memcpy(find(name), data, size); }
  void set_abort(uint32_t value) { set("g_abort_flag", &value, sizeof value); }
  // The matrix where a device of this capability reads it.
  void set_matrix(const hoohash_matrix& m, int capability) {
    set(gpu_full_fp64_capability(capability) ? "const_mat" : "d_mat_fp64_gbl", m.m, sizeof m.m);
  }
  // What an integer-chain image (a capability without full-rate FP64) holds besides: the prepared
  // matrix M x 1e-4 its plain path reads.
  void add_prepared_matrix(const hoohash_matrix& m) {
    std::vector<uint8_t>& bytes = storage_[gpu_prepared_matrix_symbol.name];
    bytes.assign(gpu_prepared_matrix_symbol.bytes, 0);
    for (int i = 0; i < 4096; ++i) {
      const double scaled = hoohash::scaled_element(m.m[i]);
      memcpy(bytes.data() + 8 * i, &scaled, 8);
    }
  }
  void drop(const char* name) { storage_.erase(name); }
  gpu_host_symbols table() {
    return gpu_host_symbols{
        [](void* self, const char* name) { return static_cast<module_symbols*>(self)->find(name); },
        this};
  }

 private:
  std::map<std::string, std::vector<uint8_t>> storage_;
};

// A Hoohash job: its block and the matrix the host generates from pre_pow_hash.
struct hoohash_test_job {
  gpu_job_block block{};
  std::unique_ptr<hoohash_matrix> matrix = std::make_unique<hoohash_matrix>();
};

inline hoohash_test_job make_hoohash_job(const uint8_t pre_pow_hash[32], uint64_t timestamp,
                                         uint64_t nonce_base) {
  hoohash_test_job job;
  memcpy(job.block.pre_pow_hash, pre_pow_hash, 32);
  job.block.timestamp = timestamp;
  job.block.nonce_base = nonce_base;
  hoohash_generate_matrix(pre_pow_hash, job.matrix.get());
  return job;
}

// A job from a seed number: pseudo-random pre_pow_hash and timestamp.
inline hoohash_test_job make_hoohash_job(uint64_t seed, uint64_t nonce_base) {
  uint8_t pre_pow_hash[32];
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (auto& b : pre_pow_hash) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    b = (uint8_t)(x >> 56);
  }
  return make_hoohash_job(pre_pow_hash, 1700000000000ULL + seed * 7919, nonce_base);
}

inline void cpu_hoohash(const hoohash_test_job& job, uint64_t nonce, uint8_t digest[32]) {
  auto state = std::make_unique<hoohash_state>();
  state->matrix = *job.matrix;
  memcpy(state->pre_pow_hash, job.block.pre_pow_hash, 32);
  state->timestamp = job.block.timestamp;
  state->nonce = nonce;
  hoohash_hash(*state, digest);
}

// One launch's mapped buffers and parameters.
struct launch_buffers {
  gpu_job_block job{};
  uint32_t found = gpu_found_none;
  gpu_result_record result{};
  uint64_t hashes = 0;
  uint64_t nonces_asked = 0;
  uint32_t mode = gpu_mode_mining;

  gpu_job_block* job_ptr = &job;
  uint32_t* found_ptr = &found;
  gpu_result_record* result_ptr = &result;
  uint64_t* hashes_ptr = &hashes;
  void* parameters[6] = {&job_ptr, &found_ptr, &result_ptr, &hashes_ptr, &nonces_asked, &mode};
};

// Runs global threads [first, end) of a grid x block launch of a kernel by its image name.
inline void run_threads(const char* kernel, module_symbols& symbols, launch_buffers& buffers,
                        unsigned grid, unsigned block, int capability, uint64_t first,
                        uint64_t end) {
  const gpu_host_kernel_fn fn = gpu_host_kernel(kernel);
  gpu_host_launch launch;
  launch.grid = grid;
  launch.block = block;
  launch.parameters = buffers.parameters;
  launch.capability = capability;
  launch.symbols = symbols.table();
  fn(launch, first, end);
}

inline void run_launch(const char* kernel, module_symbols& symbols, launch_buffers& buffers,
                       unsigned grid, unsigned block, int capability) {
  run_threads(kernel, symbols, buffers, grid, block, capability, 0, (uint64_t)grid * block);
}

// Hoohash's comparison as a number: the digest read little-endian.
inline bool le_less(const uint8_t a[32], const uint8_t b[32]) {
  for (int i = 31; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

// The big-endian target whose value is the little-endian number `digest` plus `delta` (-1, 0, 1).
inline void target_be_from_digest(const uint8_t digest[32], int delta, uint8_t target_be[32]) {
  uint8_t le[32];
  memcpy(le, digest, 32);
  for (int i = 0; i < 32 && delta != 0; ++i) {
    const int v = le[i] + delta;
    le[i] = (uint8_t)v;
    if (v >= 0 && v <= 255) break;
  }
  for (int i = 0; i < 32; ++i) target_be[i] = le[31 - i];
}

}  // namespace kernel_test
