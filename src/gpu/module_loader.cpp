// One GPU's module: image resolution and reading, module load, kernel lookup, cache settings.
#include "gpu/module_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/log.h"
#include "core/settings.h"
#include "gpu/driver_loader.h"
#include "gpu/image_path.h"
#include "gpu/kernel_cache.h"

namespace {

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

// Paths may come from the environment: shown bounded and without control characters.
std::string shown(const std::string& path) { return loader_message(path.c_str(), 512); }

// The image path for ctx, or "" after logging why there is none.
std::string resolve_image(int gpu, const gpu_ctx& ctx) {
  const gpu_image_search search = gpu_image_search_from_environment();
  const char* file = gpu_image_file_for(ctx.capability);
  if (file != nullptr) {
    const gpu_image_lookup lookup = gpu_resolve_image(search, file);
    for (const std::string& warning : lookup.warnings)
      log_printf(LOG_WARNING, "%s", warning.c_str());
    if (!lookup.path.empty()) return lookup.path;
  }
  if (!gpu_any_image_present(search))
    log_printf(LOG_ERR,
               "No GPU kernel images were found (this build has none, or they were not installed)");
  log_printf(LOG_ERR,
             "[GPU %d] Could not resolve cubin path for sm_%d (searched multiple locations). Set "
             "VEK_CUBIN_DIR or VEK_CUBIN_PATH.",
             gpu, ctx.capability);
  return {};
}

bool read_image(int gpu, const std::string& path, gpu_image_bytes* image) {
  switch (gpu_read_image_file(path, gpu_image_max_bytes, image)) {
    case gpu_image_read::ok:
      return true;
    case gpu_image_read::open_failed:
      log_printf(LOG_ERR, "[GPU %d] Failed to open cubin file: %s", gpu, shown(path).c_str());
      return false;
    case gpu_image_read::no_memory:
      log_printf(LOG_ERR, "[GPU %d] Failed to allocate memory for cubin", gpu);
      return false;
    case gpu_image_read::short_read:
      log_printf(LOG_ERR, "[GPU %d] Failed to read cubin file completely", gpu);
      return false;
  }
  return false;
}

void look_up_pepew_kernel(int gpu, gpu_ctx& ctx) {
  ctx.pepew_kernel = nullptr;
  cu_function function = nullptr;
  if (cuda_driver().module_get_function(&function, ctx.module, gpu_pepew_kernel_name) !=
          cu::success ||
      function == nullptr) {
    if (settings.opt_debug)
      log_printf(LOG_DEBUG,
                 "[GPU %d] pepew_mining_kernel not found in module (PEPEW GPU mining unavailable)",
                 gpu);
    return;
  }
  ctx.pepew_kernel = function;
  if (settings.pepepow_mode)
    log_printf(LOG_INFO, "[GPU %d] pepew_mining_kernel loaded successfully", gpu);
}

// Carveout, then cache preference; neither failure stops the GPU.
void apply_cache_settings(int gpu, const gpu_ctx& ctx) {
  const cuda_driver_table& cu = cuda_driver();
  const int carveout = gpu_carveout(ctx.capability, getenv("VEK_CARVEOUT"));
  const cu_result carveout_result = cu.func_set_attribute(
      ctx.hoohash_kernel, cu::func_attr_preferred_shared_memory_carveout, carveout);
  if (settings.opt_debug) {
    if (carveout_result != cu::success)
      log_printf(LOG_DEBUG, "[GPU %d] cuFuncSetAttribute(carveout=%d%%) failed: %s (ignored)", gpu,
                 carveout, cuda_error_text(carveout_result));
    else
      log_printf(LOG_DEBUG, "[GPU %d] Set shared memory carveout = %d%%", gpu, carveout);
  }
  const int preference = gpu_cache_preference(ctx.capability, getenv("VEK_CACHE_PREF"));
  const cu_result cache_result = cu.func_set_cache_config(ctx.hoohash_kernel, preference);
  if (cache_result != cu::success)
    log_printf(LOG_WARNING, "[GPU %d] cuFuncSetCacheConfig failed: %s (ignored)", gpu,
               cuda_error_text(cache_result));
  else if (settings.opt_debug)
    log_printf(LOG_DEBUG, "[GPU %d] Set cache config: %s", gpu,
               gpu_cache_preference_name(preference));
}

}  // namespace

gpu_image_read gpu_read_image_file(const std::string& path, size_t max_bytes,
                                   gpu_image_bytes* out) {
  fd_closer file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return gpu_image_read::open_failed;
  struct stat info;
  if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return gpu_image_read::short_read;
  const size_t size = static_cast<size_t>(info.st_size);
  if (size > max_bytes) return gpu_image_read::no_memory;
  // One zero byte after the image: the driver reads a text image up to its terminator.
  gpu_image_bytes image;
  image.data.reset(static_cast<unsigned char*>(calloc(size + 1, 1)));
  if (!image.data) return gpu_image_read::no_memory;
  size_t done = 0;
  while (done < size) {
    const ssize_t got = read(file.fd, image.data.get() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return gpu_image_read::short_read;
    done += static_cast<size_t>(got);
  }
  image.size = size;
  *out = std::move(image);
  return gpu_image_read::ok;
}

bool gpu_load_kernel_module(int gpu, gpu_ctx& ctx) {
  const cuda_driver_table& cu = cuda_driver();
  const std::string path = resolve_image(gpu, ctx);
  if (path.empty()) return false;
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "[GPU %d] Loading cubin: %s", gpu, shown(path).c_str());
  cu_module module = nullptr;
  {
    gpu_image_bytes image;  // freed once the driver has its copy
    if (!read_image(gpu, path, &image)) return false;
    const cu_result loaded = cu.module_load_data(&module, image.data.get());
    if (loaded != cu::success || module == nullptr) {
      log_printf(LOG_ERR, "[GPU %d] Failed to load cubin %s: %s", gpu, shown(path).c_str(),
                 cuda_error_text(loaded));
      return false;
    }
  }
  cu_function kernel = nullptr;
  const cu_result found = cu.module_get_function(&kernel, module, gpu_hoohash_kernel_name);
  if (found != cu::success || kernel == nullptr) {
    log_printf(LOG_ERR, "[GPU %d] Failed to get kernel function: %s", gpu, cuda_error_text(found));
    cu.module_unload(module);
    return false;
  }
  ctx.module = module;
  ctx.hoohash_kernel = kernel;
  look_up_pepew_kernel(gpu, ctx);
  ctx.module_loaded = true;
  log_printf(LOG_INFO, "[GPU %d] Successfully loaded optimised kernel for sm_%d%d", gpu,
             ctx.capability / 10, ctx.capability % 10);
  cu_device_ptr prepared = 0;
  size_t prepared_bytes = 0;
  if (cu.module_get_global(&prepared, &prepared_bytes, module, gpu_prepared_matrix_symbol.name) ==
      cu::success)
    log_printf(LOG_DEBUG, "[GPU %d] Kernel plain path: integer units (exact double emulation)", gpu);
  apply_cache_settings(gpu, ctx);
  return true;
}
