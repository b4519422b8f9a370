// A device set up the way the engine mines on it: a module with the three kernels and the device
// symbols, the job block in device memory, the found flag, result and hash counter in mapped
// memory; launches with the engine's parameter list. See standin/standin_kernels.cpp for what the
// kernels compute.
#pragma once

#include "elf_image_builder.h"
#include "fake_driver_harness.h"
#include "gpu/kernels/kernel_abi.h"

namespace fake_test {

struct mining_rig {
  const libraries* l = nullptr;
  cu_module module = nullptr;
  cu_function hoohash = nullptr;
  cu_function smoke = nullptr;
  cu_device_ptr job = 0;
  cu_device_ptr smoke_counter = 0;
  uint32_t* found = nullptr;
  gpu_result_record* result = nullptr;
  uint64_t* hashes = nullptr;
  cu_device_ptr found_device = 0, result_device = 0, hashes_device = 0;

  // Loads the module and allocates the buffers in the current context.
  void prepare(const libraries& libs) {
    l = &libs;
    const elf_image image = build_elf({{gpu_hoohash_kernel_name},
                                       {gpu_smoke_kernel_name},
                                       {"c_PrevHeader", elf_object, 32},
                                       {"c_Target", elf_object, 32}});
    ASSERT_EQ(l->cu.module_load_data(&module, image.bytes.data()), cu::success);
    ASSERT_EQ(l->cu.module_get_function(&hoohash, module, gpu_hoohash_kernel_name), cu::success);
    ASSERT_EQ(l->cu.module_get_function(&smoke, module, gpu_smoke_kernel_name), cu::success);
    ASSERT_EQ(l->cu.mem_alloc(&job, sizeof(gpu_job_block)), cu::success);
    ASSERT_EQ(l->cu.mem_alloc(&smoke_counter, 4), cu::success);
    map(&found, &found_device, 4);
    map(&result, &result_device, sizeof(gpu_result_record));
    map(&hashes, &hashes_device, 8);
  }

  template <typename T>
  void map(T** host, cu_device_ptr* device, size_t bytes) {
    void* memory = nullptr;
    ASSERT_EQ(l->cu.mem_host_alloc(&memory, bytes, cu::mem_host_alloc_device_map), cu::success);
    ASSERT_EQ(l->cu.mem_host_get_device_pointer(device, memory, 0), cu::success);
    std::memset(memory, 0, bytes);
    *host = static_cast<T*>(memory);
  }

  // Writes the job block and clears the mapped buffers, as before each launch.
  void set_job(uint64_t nonce_base, uint64_t job_counter) {
    gpu_job_block block{};
    block.nonce_base = nonce_base;
    block.job_counter = job_counter;
    ASSERT_EQ(l->cu.memcpy_htod(job, &block, sizeof block), cu::success);
    *found = 0;
    std::memset(result, 0, sizeof *result);
    *hashes = 0;
  }

  cu_result launch_mining(unsigned grid, unsigned block, cu_stream stream = nullptr,
                          uint32_t mode = gpu_mode_mining, cu_device_ptr job_pointer = 0) {
    cu_device_ptr job_argument = job_pointer ? job_pointer : job;
    uint64_t asked = uint64_t{grid} * block;
    void* parameters[] = {&job_argument,  &found_device, &result_device,
                          &hashes_device, &asked,        &mode};
    return l->cu.launch_kernel(hoohash, grid, 1, 1, block, 1, 1,
                               gpu_shared_bytes_per_thread * block, stream, parameters, nullptr);
  }

  cu_result launch_smoke(cu_stream stream = nullptr) {
    void* parameters[] = {&smoke_counter};
    return l->cu.launch_kernel(smoke, gpu_smoke_blocks, 1, 1, gpu_smoke_threads, 1, 1, 0, stream,
                               parameters, nullptr);
  }

  // Zeroes the smoke counter, runs the smoke kernel to its end and returns the counter (or the
  // error of the run, negated).
  int64_t run_smoke() {
    const uint32_t zero = 0;
    if (cu_result r = l->cu.memcpy_htod(smoke_counter, &zero, 4); r != cu::success) return -r;
    if (cu_result r = launch_smoke(); r != cu::success) return -r;
    if (cu_result r = l->cu.ctx_synchronize(); r != cu::success) return -r;
    uint32_t counter = 0;
    if (cu_result r = l->cu.memcpy_dtoh(&counter, smoke_counter, 4); r != cu::success) return -r;
    return counter;
  }
};

// Polls an event until it is no longer "not ready", for at most `limit`.
inline cu_result poll_event(const libraries& l, cu_event event,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  cu_result result = l.cu.event_query(event);
  while (result == cu::error_not_ready && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    result = l.cu.event_query(event);
  }
  return result;
}

}  // namespace fake_test
