// The smoke-test image: the torture kernel alone, embedded in the program once per capability.
#include <cstdint>

#include "gpu/kernels/smoke_kernel_body.h"

extern "C" __global__ void gpu_torture_smoke_test_kernel(uint32_t* counter) {
  smoke_thread(counter, (uint64_t)blockIdx.x * blockDim.x + threadIdx.x);
}
