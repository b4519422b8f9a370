// Mapped host buffers of a GPU's mining kernel.
#include "gpu/mapped_buffers.h"

#include <cstring>

#include "gpu/kernels/kernel_abi.h"

namespace {

bool alloc_mapped(gpu_mapped_buffer& buffer, size_t bytes) {
  const cuda_driver_table& cu = cuda_driver();
  void* host = nullptr;
  if (cu.mem_host_alloc(&host, bytes, cu::mem_host_alloc_device_map) != cu::success ||
      host == nullptr)
    return false;
  cu_device_ptr device = 0;
  if (cu.mem_host_get_device_pointer(&device, host, 0) != cu::success || device == 0) {
    cu.mem_free_host(host);
    return false;
  }
  memset(host, 0, bytes);
  buffer.host = host;
  buffer.device = device;
  return true;
}

void free_mapped(gpu_mapped_buffer& buffer) {
  if (buffer.host != nullptr) cuda_driver().mem_free_host(buffer.host);
  buffer = gpu_mapped_buffer{};
}

}  // namespace

bool gpu_alloc_mapped_buffers(gpu_ctx& ctx) {
  const bool ok = alloc_mapped(ctx.found, sizeof(uint32_t)) &&
                  alloc_mapped(ctx.result, sizeof(gpu_result_record)) &&
                  alloc_mapped(ctx.hash_counter, sizeof(uint64_t)) &&
                  alloc_mapped(ctx.spare, sizeof(uint64_t));
  if (!ok) gpu_free_mapped_buffers(ctx);
  ctx.buffers_ready = ok;
  return ok;
}

void gpu_free_mapped_buffers(gpu_ctx& ctx) {
  free_mapped(ctx.found);
  free_mapped(ctx.result);
  free_mapped(ctx.hash_counter);
  free_mapped(ctx.spare);
  ctx.buffers_ready = false;
}
