// A minimal kernel image in nvcc's own format, for the fake driver's module loader test: the
// kernel names and a few of the device symbols of the real images.
__constant__ unsigned char c_PrevHeader[32];
__constant__ unsigned char c_Target[32];
__device__ double d_mat_fp64_gbl[4096];
__device__ unsigned g_abort_flag;

extern "C" __global__ void hoohash_mining_kernel(unsigned* out) {
  out[threadIdx.x] = c_PrevHeader[threadIdx.x & 31] + c_Target[0] + g_abort_flag +
                     static_cast<unsigned>(d_mat_fp64_gbl[threadIdx.x]);
}

extern "C" __global__ void gpu_torture_smoke_test_kernel(unsigned* counter) { atomicAdd(counter, 1u); }
