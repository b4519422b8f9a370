// The fake CUDA driver's process-wide state: devices, primary contexts, memory regions, modules,
// streams and events, all under one lock (the runners have their own, taken after it). Handles
// given to the caller are addresses of these records; every entry point checks them against the
// registries, so a stale or foreign handle gets an error instead of a crash.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fake_config.h"
#include "fake_exports.h"
#include "fake_launch_runner.h"
#include "gpu/driver_api.h"
#include "gpu/kernels/kernel_host.h"

// Streaming-multiprocessor limits by capability, for attributes, occupancy and launch checks.
struct fake_sm_limits {
  int threads_per_sm;
  int blocks_per_sm;
  int shared_per_sm;         // bytes
  int shared_per_block_max;  // bytes a kernel may opt in to
};
fake_sm_limits fake_limits_for(int capability);
constexpr int fake_registers_per_sm = 65536;
constexpr int fake_default_shared_per_block = 48 * 1024;

enum class fake_region_kind { device, mapped_host, pinned_host, module_global };

struct fake_context;

struct fake_region {
  uintptr_t begin = 0;
  size_t bytes = 0;
  fake_region_kind kind = fake_region_kind::device;
  fake_context* owner = nullptr;
};

struct fake_device {
  fake_device(const fake_gpu& description, unsigned threads, bool inline_runs)
      : gpu(description), runner(threads, inline_runs) {}
  fake_gpu gpu;
  fake_launch_runner runner;
  uint64_t allocated_bytes = 0;
  uint32_t allocations = 0;  // cuMemAlloc calls, for the out-of-memory fault
  uint32_t launches = 0;     // cuLaunchKernel calls, for the launch faults
  uint64_t hits = 0;         // reported results, for the digest fault; guarded by runner's lock
};

struct fake_context {
  int device = -1;
  unsigned references = 0;  // primary-context retains; the context lives while this is above 0
};

enum class fake_kernel_kind { other, mining, smoke };

struct fake_module;

struct fake_function {
  fake_module* module = nullptr;
  std::string name;
  gpu_host_kernel_fn body = nullptr;
  fake_kernel_kind kind = fake_kernel_kind::other;
  int registers = 32;
  int max_dynamic_shared = fake_default_shared_per_block;
  int carveout = -1;
  int cache_config = cu::func_cache_prefer_none;
};

struct fake_module {
  fake_context* context = nullptr;
  std::vector<std::string> kernel_names;  // function symbols of the image
  // Fixed once loaded, so running kernels look symbols up without the lock.
  std::map<std::string, fake_region, std::less<>> globals;
  std::vector<std::unique_ptr<fake_function>> functions;
};

struct fake_stream {
  fake_context* context = nullptr;
  uint64_t last_launch = 0;  // sequence number of the stream's newest launch
};

struct fake_event {
  fake_context* context = nullptr;
  bool recorded = false;
  bool timing = true;         // false when created with the disable-timing flag
  uint64_t target = 0;        // the launch whose end makes the event complete
  uint64_t clock_target = 0;  // its time: the device clock once every earlier launch ended
};

struct fake_cuda {
  std::mutex lock;
  bool initialised = false;
  cu_result init_result = cu::error_not_initialized;
  fake_machine machine;
  std::vector<std::unique_ptr<fake_device>> devices;
  std::array<fake_context, fake_max_gpus> contexts{};
  std::map<uintptr_t, fake_region> regions;  // by start address
  std::unordered_map<const void*, std::unique_ptr<fake_module>> modules;
  std::unordered_map<const void*, fake_function*> functions;  // owned by their modules
  std::unordered_map<const void*, std::unique_ptr<fake_stream>> streams;
  std::unordered_map<const void*, std::unique_ptr<fake_event>> events;
  fake_cuda* parent = nullptr;  // in a forked child: the parent's abandoned state, kept reachable

  // Lock held for all below.
  cu_result ready() const { return initialised ? init_result : cu::error_not_initialized; }
  // The calling thread's current context, when the driver is ready and the context is alive.
  cu_result current(fake_context** context);
  fake_device& device_of(const fake_context* context) { return *devices[context->device]; }
  // The region holding [address, address + bytes), or null.
  const fake_region* find_region(uintptr_t address, size_t bytes) const;
  // Allocates and registers a region filled with `fill`; null when memory is short.
  void* add_region(size_t bytes, fake_region_kind kind, fake_context* owner, uint8_t fill);
  void remove_region(uintptr_t begin);
  // Frees everything a context owns (its last primary-context reference went away).
  void destroy_context_resources(fake_context* context);
};

// Resident blocks of `function` per multiprocessor for a block size and dynamic shared memory;
// 0 when such a block cannot run at all.
int fake_blocks_per_sm(const fake_function& function, int capability, int block_size,
                       size_t shared_bytes);

// This process's driver state. A forked child starts from a fresh, uninitialised state: the
// parent's launch threads do not exist there.
fake_cuda& fake_state();
// The calling thread's current context (may be stale: check with fake_cuda::current).
fake_context*& fake_thread_context();

// Device memory handed out is filled with this byte, as real device memory is not zeroed.
constexpr uint8_t fake_uninitialised_byte = 0xA5;
