// Loading one GPU's mining module: the image file read whole, the module, its kernels and the
// mining kernel's cache and carveout settings.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "gpu/gpu_ctx.h"

// Largest image file accepted; real images are a few megabytes.
constexpr size_t gpu_image_max_bytes = 64u << 20;

struct gpu_image_bytes {
  struct release {
    void operator()(unsigned char* bytes) const { free(bytes); }
  };
  std::unique_ptr<unsigned char, release> data;  // size bytes and a terminating zero byte
  size_t size = 0;
};

enum class gpu_image_read { ok, open_failed, no_memory, short_read };
// Reads a whole file. A file larger than max_bytes is refused as no_memory (it is not allocated).
gpu_image_read gpu_read_image_file(const std::string& path, size_t max_bytes, gpu_image_bytes* out);

// Resolves, reads and loads the module for GPU index gpu (ctx.capability set, its context
// current), looks up the kernels and applies the cache settings. Logs each failure; false means
// the GPU cannot mine. On success ctx.module_loaded is set.
bool gpu_load_kernel_module(int gpu, gpu_ctx& ctx);
