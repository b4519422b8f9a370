// Short display names and the CUDA-to-NVML device mapping by PCI bus id.
#include "gpu/device_names.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "gpu/driver_loader.h"

namespace {

// Order matters: the longer "NVIDIA CORPORATION" and "NVIDIA GEFORCE" are tried before "NVIDIA",
// so the whole vendor phrase goes in one step.
constexpr const char* name_prefixes[] = {
    "NVIDIA CORPORATION", "NVIDIA GEFORCE", "NVIDIA", "GEFORCE", "RTX", "QUADRO", "GTX", "TESLA"};

// The size check comes first, so strncasecmp never reads past the end of a view that need not be
// NUL-terminated.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view last_chars(std::string_view text, size_t count) {
  // A text no longer than count is returned whole.
  return text.size() <= count ? text : text.substr(text.size() - count);
}

// Generous bound on NVML indices when the library cannot say how many devices it has.
constexpr unsigned nvml_index_limit = 64;

// The CUDA PCI bus id of a device, empty when the driver cannot give it.
std::string cuda_bus_id(cu_device device) {
  // The zeroed buffer and a length one byte short keep a terminating NUL even when the driver
  // fills the space.
  char bus_id[64] = {};
  if (cuda_driver().device_get_pci_bus_id(bus_id, sizeof bus_id - 1, device) != cu::success)
    return {};
  return loader_message(bus_id, sizeof bus_id);
}

}  // namespace

std::string gpu_short_name(std::string_view name) {
  // Example: "NVIDIA GeForce RTX 3080" loses "NVIDIA GEFORCE" and its space, the scan restarts,
  // "RTX" goes, and a pass over "3080" removes nothing and ends the loop.
  bool removed = true;
  while (removed) {
    removed = false;
    for (const char* prefix : name_prefixes) {
      if (!starts_with_ci(name, prefix)) continue;
      name.remove_prefix(strlen(prefix));
      while (!name.empty() && isspace(static_cast<unsigned char>(name.front())))
        name.remove_prefix(1);
      removed = true;
      break;
    }
  }
  return std::string(name.substr(0, gpu_short_name_max));
}

bool gpu_pci_bus_ids_match(std::string_view cuda_bus_id, std::string_view nvml_bus_id) {
  const std::string_view a = last_chars(cuda_bus_id, 12);
  const std::string_view b = last_chars(nvml_bus_id, 12);
  // An empty id never matches, and the lengths must agree after trimming to 12.
  return !a.empty() && a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool gpu_nvml_ready() {
  static std::once_flag once;
  static bool ready = false;
  // Loading and init are tried once; a failure stays false for the whole process.
  std::call_once(once, [] { ready = nvml_load(nullptr) && nvml_api().init() == nvml::success; });
  return ready;
}

int gpu_nvml_index(int cuda_index) {
  std::string ignored;
  // The PCI-info entry point is optional in the NVML table, so its absence gives -1 instead of a
  // null call.
  if (!cuda_driver_load(&ignored) || !gpu_nvml_ready() || nvml_api().device_get_pci_info == nullptr)
    return -1;
  cu_device device = 0;
  if (cuda_driver().device_get(&device, cuda_index) != cu::success) return -1;
  const std::string cuda_id = cuda_bus_id(device);
  if (cuda_id.empty()) return -1;
  // The limit is the count when the library has no count entry point, and it also caps a larger
  // reported count.
  unsigned count = nvml_index_limit;
  if (nvml_api().device_get_count != nullptr &&
      nvml_api().device_get_count(&count) != nvml::success)
    return -1;
  if (count > nvml_index_limit) count = nvml_index_limit;
  for (unsigned index = 0; index < count; index++) {
    nvml_device handle = nullptr;
    // A failed handle lookup ends the scan, while a failed PCI read only skips that index.
    if (nvml_api().device_get_handle_by_index(index, &handle) != nvml::success) break;
    nvml_pci_info info{};
    if (nvml_api().device_get_pci_info(handle, &info) != nvml::success) continue;
    // Forces a terminator before the record's bus id is used as a C string.
    info.bus_id[sizeof info.bus_id - 1] = '\0';
    if (gpu_pci_bus_ids_match(cuda_id, info.bus_id)) return static_cast<int>(index);
  }
  return -1;
}

void gpu_resolve_nvml_identity(gpu_ctx& ctx) {
  // Both are cleared first, so any early return leaves them empty instead of holding an earlier
  // device's values.
  ctx.nvml_handle = nullptr;
  ctx.short_name.clear();
  if (!gpu_nvml_ready()) return;
  const std::string bus_id = cuda_bus_id(ctx.device);
  nvml_device handle = nullptr;
  if (bus_id.empty() ||
      nvml_api().device_get_handle_by_pci_bus_id(bus_id.c_str(), &handle) != nvml::success ||
      handle == nullptr)
    return;
  ctx.nvml_handle = handle;
  if (nvml_api().device_get_name == nullptr) return;
  char name[128] = {};
  if (nvml_api().device_get_name(handle, name, sizeof name - 1) != nvml::success) return;
  ctx.short_name = gpu_short_name(loader_message(name, sizeof name));
}
