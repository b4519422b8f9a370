// What the host and the mining kernels agree on: the job block, the result record, the device
// symbols and the launch parameters. Included by the kernels (device and host builds), the GPU
// engine and the fake driver; plain C++ that nvcc also compiles.
#pragma once

#include <cstddef>
#include <cstdint>

// Job block, 96 bytes of device memory, rewritten at each job and after each launch.
struct gpu_job_block {
  uint8_t pre_pow_hash[32];  // Hoohash only
  uint64_t timestamp;        // Hoohash only
  uint8_t target_be[32];     // Hoohash only (PEPEPOW reads c_Target)
  uint64_t nonce_base;
  uint64_t job_counter;
  uint64_t unused;
};
static_assert(sizeof(gpu_job_block) == 96, "the job block is 96 bytes");
static_assert(offsetof(gpu_job_block, timestamp) == 32 && offsetof(gpu_job_block, target_be) == 40 &&
                  offsetof(gpu_job_block, nonce_base) == 72 && offsetof(gpu_job_block, job_counter) == 80,
              "job block offsets");

// Result record (48 bytes of mapped host memory).
struct gpu_result_record {
  uint8_t digest[32];
  uint64_t nonce;  // PEPEPOW: the low 32 bits
  uint64_t unused;
};
static_assert(sizeof(gpu_result_record) == 48, "the result record is 48 bytes");

// Found flag values.
constexpr uint32_t gpu_found_none = 0;
constexpr uint32_t gpu_found_complete = 1;
constexpr uint32_t gpu_found_writing = 2;

// Launch modes (parameter 6).
constexpr uint32_t gpu_mode_mining = 0;
constexpr uint32_t gpu_mode_timing = 1;

// Dynamic shared memory per thread of a mining launch.
constexpr unsigned gpu_shared_bytes_per_thread = 36;

// Kernel names.
constexpr const char* gpu_hoohash_kernel_name = "hoohash_mining_kernel";
constexpr const char* gpu_pepew_kernel_name = "pepew_mining_kernel";
constexpr const char* gpu_smoke_kernel_name = "gpu_torture_smoke_test_kernel";

// Parameters of both mining kernels, in order (each passed by address to the launch):
//   0 gpu_job_block* job (device)        1 uint32_t* found flag (mapped)
//   2 gpu_result_record* result (mapped) 3 uint64_t* hash counter (mapped)
//   4 uint64_t nonces asked              5 uint32_t mode
// A launch covers nonces job->nonce_base .. + round_up(nonces asked, grid * block) - 1.
// The smoke kernel takes one parameter: uint32_t* counter (device), launched 1024 x 256.
constexpr unsigned gpu_smoke_blocks = 1024;
constexpr unsigned gpu_smoke_threads = 256;

// Device symbols every mining image defines, with their sizes in bytes.
struct gpu_symbol_info {
  const char* name;
  size_t bytes;
};
constexpr gpu_symbol_info gpu_module_symbols[] = {
    {"c_PrevHeader", 32},     {"c_Target", 32},       {"const_mat", 32768},
    {"const_mat_f_h", 16384}, {"const_mat_f_l", 16384}, {"d_mat_fp64_gbl", 32768},
    {"c_div_uv_h", 64},       {"c_div_uv_l", 64},     {"d_exp_threshold", 8},
    {"c_PepewHdr76", 76},     {"g_abort_flag", 4},
};
constexpr size_t gpu_module_symbol_count = sizeof(gpu_module_symbols) / sizeof(gpu_module_symbols[0]);

// Defined only by the images that chain the plain path on integer units (the capabilities without
// full-rate FP64): the prepared matrix M x 1e-4 as 4096 doubles, written with every matrix upload.
// Its presence is what marks such an image.
constexpr gpu_symbol_info gpu_prepared_matrix_symbol = {"d_mat_scaled_gbl", 32768};

// Capabilities (major * 10 + minor) whose double-precision rate is full: they receive the matrix
// as doubles in const_mat; every other capability gets d_mat_fp64_gbl and the float split.
constexpr bool gpu_full_fp64_capability(int capability) {
  return capability == 60 || capability == 70 || capability == 80 || capability == 90 ||
         capability == 100;
}

// The value the smoke kernel leaves in its counter on a healthy device.
constexpr uint32_t gpu_smoke_expected_value = 0x429A0EA9u;
