// The mining kernel image: the device symbols the host fills by name, and the two mining kernels.
// Built once per compute capability into fatbins/vek_gpu_smNN.cubin.
#include <cstdint>

// Capabilities without full-rate FP64 chain the plain path on integer units (the image then
// defines d_mat_scaled_gbl); VEK_PLAIN_PATH_FP64 builds the plain path in doubles anyway, for
// comparisons (scripts/kernel_report.sh).
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ != 600 && __CUDA_ARCH__ != 700 && \
    __CUDA_ARCH__ != 800 && __CUDA_ARCH__ != 900 && __CUDA_ARCH__ != 1000 && \
    !defined(VEK_PLAIN_PATH_FP64)
#define VEK_INTEGER_CHAIN 1
#else
#define VEK_INTEGER_CHAIN 0
#endif

#include "gpu/kernels/hoohash_kernel_body.h"
#include "gpu/kernels/kernel_abi.h"
#include "gpu/kernels/pepew_kernel_body.h"

// Names resolve unmangled in the image: the host looks them up as written.
extern "C" {
__constant__ uint8_t c_PrevHeader[32];
__constant__ uint8_t c_Target[32];
__constant__ double const_mat[4096];
__constant__ float c_div_uv_h[16];
__constant__ float c_div_uv_l[16];
__constant__ double d_exp_threshold;
__constant__ uint8_t c_PepewHdr76[76];
__device__ float const_mat_f_h[4096];
__device__ float const_mat_f_l[4096];
__device__ double d_mat_fp64_gbl[4096];
__device__ uint32_t g_abort_flag;
#if VEK_INTEGER_CHAIN
__device__ double d_mat_scaled_gbl[4096];
#endif
}

namespace {

#if defined(__CUDA_ARCH__)
// The host uploads the matrix to const_mat only on full double-rate devices.
constexpr bool matrix_in_constant = gpu_full_fp64_capability(__CUDA_ARCH__ / 10);
static_assert(VEK_INTEGER_CHAIN == 0 || !gpu_full_fp64_capability(__CUDA_ARCH__ / 10),
              "full-rate FP64 devices chain in doubles");
#else
constexpr bool matrix_in_constant = true;
#endif

struct device_symbols {
  static constexpr bool integer_chain = VEK_INTEGER_CHAIN != 0;
#if VEK_INTEGER_CHAIN
  __device__ uint64_t scaled_bits(int k) const {
    // Read as integers: no double instruction touches it.
    return __ldg(reinterpret_cast<const unsigned long long*>(d_mat_scaled_gbl) + k);
  }
#endif
  __device__ double element(int k) const {
    if constexpr (matrix_in_constant) {
      return const_mat[k];
    } else {
      return __ldg(d_mat_fp64_gbl + k);
    }
  }
  __device__ bool abort_requested() const { return kernel_flag_set(&g_abort_flag); }
  __device__ uint32_t header_le32(int offset) const {
    return kernel_load_le32(c_PepewHdr76 + offset);
  }
  __device__ uint32_t word_be(int i) const { return kernel_load_be32(c_Target + 4 * i); }
};

__device__ uint32_t* thread_scratch() {
  extern __shared__ uint32_t kernel_shared_words[];
  return kernel_shared_words + threadIdx.x * kernel_hoohash::scratch_words;
}

__device__ uint64_t global_thread() { return (uint64_t)blockIdx.x * blockDim.x + threadIdx.x; }
__device__ uint64_t thread_count() { return (uint64_t)gridDim.x * blockDim.x; }

}  // namespace

extern "C" __global__ void hoohash_mining_kernel(const gpu_job_block* job, uint32_t* found,
                                                 gpu_result_record* result, uint64_t* hash_counter,
                                                 uint64_t nonces_asked, uint32_t mode) {
  const mining_parameters params{job, found, result, hash_counter, nonces_asked, mode};
  hoohash_mining_thread(params, device_symbols{}, global_thread(), thread_count(),
                        thread_scratch());
}

extern "C" __global__ void pepew_mining_kernel(const gpu_job_block* job, uint32_t* found,
                                               gpu_result_record* result, uint64_t* hash_counter,
                                               uint64_t nonces_asked, uint32_t mode) {
  const mining_parameters params{job, found, result, hash_counter, nonces_asked, mode};
  pepew_mining_thread(params, device_symbols{}, global_thread(), thread_count(), thread_scratch());
}
