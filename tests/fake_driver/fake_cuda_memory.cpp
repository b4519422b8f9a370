// Fake CUDA driver: device memory (host memory whose address is the device pointer, within the
// device's memory budget), pinned and mapped host memory, and synchronous copies.
#include <cstring>

#include "fake_cuda_state.h"

namespace {

using guard = std::lock_guard<std::mutex>;

constexpr unsigned host_alloc_write_combined = 0x04;

bool is_host(fake_region_kind kind) {
  return kind == fake_region_kind::mapped_host || kind == fake_region_kind::pinned_host;
}

// Frees the region starting at `begin` if it is of the wanted sort, once the owning device's
// launches that can end have ended (a kernel may still be using it).
cu_result free_region(uintptr_t begin, bool host) {
  fake_cuda& state = fake_state();
  fake_launch_runner* runner = nullptr;
  {
    guard hold(state.lock);
    if (cu_result status = state.ready(); status != cu::success) return status;
    auto it = state.regions.find(begin);
    if (it == state.regions.end() || is_host(it->second.kind) != host ||
        it->second.kind == fake_region_kind::module_global)
      return cu::error_invalid_value;
    runner = &state.device_of(it->second.owner).runner;
  }
  runner->wait_until_settled();
  guard hold(state.lock);
  auto it = state.regions.find(begin);
  if (it == state.regions.end()) return cu::error_invalid_value;
  if (it->second.kind == fake_region_kind::device)
    state.device_of(it->second.owner).allocated_bytes -= it->second.bytes;
  state.remove_region(begin);
  return cu::success;
}

// A synchronous copy: waits for the current device's launches, then copies if the device range
// lies inside one region the driver handed out.
template <typename Copy>
cu_result synchronous_copy(cu_device_ptr device_address, size_t bytes, Copy copy) {
  fake_cuda& state = fake_state();
  fake_launch_runner* runner = nullptr;
  {
    guard hold(state.lock);
    fake_context* context = nullptr;
    if (cu_result status = state.current(&context); status != cu::success) return status;
    runner = &state.device_of(context).runner;
  }
  if (cu_result status = runner->wait_all(); status != cu::success) return status;
  if (bytes == 0) return cu::success;
  guard hold(state.lock);
  if (!state.find_region(static_cast<uintptr_t>(device_address), bytes))
    return cu::error_invalid_value;
  copy(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(device_address)));
  return cu::success;
}

}  // namespace

extern "C" {

cu_result cuMemAlloc_v2(cu_device_ptr* pointer, size_t bytes) {
  if (!pointer || bytes == 0) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  fake_context* context = nullptr;
  if (cu_result status = state.current(&context); status != cu::success) return status;
  fake_device& device = state.device_of(context);
  device.allocations++;
  const uint32_t oom_from = device.gpu.faults.oom_from;
  if (oom_from != 0 && device.allocations >= oom_from) return cu::error_out_of_memory;
  const uint64_t budget = device.gpu.memory_mib << 20;
  if (bytes > budget - device.allocated_bytes) return cu::error_out_of_memory;
  void* memory =
      state.add_region(bytes, fake_region_kind::device, context, fake_uninitialised_byte);
  if (!memory) return cu::error_out_of_memory;
  device.allocated_bytes += bytes;
  *pointer = reinterpret_cast<uintptr_t>(memory);
  return cu::success;
}

cu_result cuMemFree_v2(cu_device_ptr pointer) {
  return free_region(static_cast<uintptr_t>(pointer), false);
}

cu_result cuMemcpyHtoD_v2(cu_device_ptr destination, const void* source, size_t bytes) {
  if (!source && bytes != 0) return cu::error_invalid_value;
  return synchronous_copy(destination, bytes,
                          [&](uint8_t* device) { std::memcpy(device, source, bytes); });
}

cu_result cuMemcpyDtoH_v2(void* destination, cu_device_ptr source, size_t bytes) {
  if (!destination && bytes != 0) return cu::error_invalid_value;
  return synchronous_copy(source, bytes,
                          [&](uint8_t* device) { std::memcpy(destination, device, bytes); });
}

cu_result cuMemHostAlloc(void** pointer, size_t bytes, unsigned int flags) {
  const unsigned known =
      cu::mem_host_alloc_portable | cu::mem_host_alloc_device_map | host_alloc_write_combined;
  if (!pointer || bytes == 0 || (flags & ~known) != 0) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  fake_context* context = nullptr;
  if (cu_result status = state.current(&context); status != cu::success) return status;
  const fake_region_kind kind = (flags & cu::mem_host_alloc_device_map)
                                    ? fake_region_kind::mapped_host
                                    : fake_region_kind::pinned_host;
  void* memory = state.add_region(bytes, kind, context, fake_uninitialised_byte);
  if (!memory) return cu::error_out_of_memory;
  *pointer = memory;
  return cu::success;
}

cu_result cuMemHostGetDevicePointer_v2(cu_device_ptr* device_pointer, void* host_pointer,
                                       unsigned int flags) {
  if (!device_pointer || !host_pointer || flags != 0) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  const fake_region* region = state.find_region(reinterpret_cast<uintptr_t>(host_pointer), 1);
  if (!region || region->kind != fake_region_kind::mapped_host) return cu::error_invalid_value;
  *device_pointer = reinterpret_cast<uintptr_t>(host_pointer);  // one address space, as with UVA
  return cu::success;
}

cu_result cuMemFreeHost(void* pointer) {
  return free_region(reinterpret_cast<uintptr_t>(pointer), true);
}

}  // extern "C"
