// Host execution of the kernel bodies: the same source as the device kernels, compiled as C++,
// for the fake driver and the tests. A launch is split into ranges of global thread indices that
// may run on several CPU threads at once.
#pragma once

#include <cstdint>

// Where a module keeps its device symbols (the fake driver's storage for one loaded image).
struct gpu_host_symbols {
  void* (*find)(void* context, const char* name);  // null when the module lacks the symbol
  void* context;
};

struct gpu_host_launch {
  unsigned grid = 0;    // blocks
  unsigned block = 0;   // threads per block
  void** parameters = nullptr;  // as passed to the launch; device pointers are host addresses here
  int capability = 0;   // major * 10 + minor of the device that runs it
  gpu_host_symbols symbols{};
};

// Runs global thread indices [first_thread, end_thread) of one launch.
using gpu_host_kernel_fn = void (*)(const gpu_host_launch& launch, uint64_t first_thread,
                                    uint64_t end_thread);

// The body of a kernel by its image name, or null for a name with no host body.
gpu_host_kernel_fn gpu_host_kernel(const char* name);
