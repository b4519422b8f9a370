// Loads the CUDA driver and NVML with dlopen and fills the entry-point tables of driver_api.h.
#include <dlfcn.h>

#include <mutex>

#include "gpu/driver_loader.h"

namespace {

// Binds one table field to its exported symbol. A missing required symbol records its name.
template <typename function_pointer>
void bind(void* library, const char* name, function_pointer& field, bool required,
          std::string* missing) {
  // The field is stored even when null, which is how optional entry points end up null; only the
  // first missing required name is kept, so the reason names one symbol.
  void* symbol = dlsym(library, name);
  field = reinterpret_cast<function_pointer>(symbol);
  if (symbol == nullptr && required && missing->empty()) *missing = name;
}

void* open_library(const char* library, std::string* reason) {
  // Clears any earlier error, so the dlerror after a failed dlopen describes this call.
  dlerror();
  // RTLD_NOW resolves all symbols at open time, and RTLD_LOCAL keeps the library's symbols from
  // serving later loads.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    *reason = loader_message(error != nullptr ? error : library);
    // Covers text that was made only of control bytes.
    if (reason->empty()) *reason = "cannot open the library";
  }
  return handle;
}

// Closes a library whose table turned out incomplete.
bool reject(void* handle, const std::string& missing, std::string* reason) {
  // The handle is closed, so callers clear their table before calling this to leave no pointers
  // into the unloaded library.
  dlclose(handle);
  *reason = "missing " + missing;
  return false;
}

// Kept for the process lifetime: the once flag guards a single load attempt, and the outcome,
// reason and table are read by every later call.
struct cuda_state {
  std::once_flag once;
  bool loaded = false;
  std::string reason;
  cuda_driver_table table{};
};
// A function-local static is built on first use, so callers in other translation units never see
// it unconstructed.
cuda_state& cuda() {
  static cuda_state state;
  return state;
}

struct nvml_state {
  std::once_flag once;
  bool loaded = false;
  std::string reason;
  nvml_table table{};
};
nvml_state& nvml_library() {
  static nvml_state state;
  return state;
}

}  // namespace

// Copies at most max_bytes characters, dropping bytes below 0x20 and 0x7f; "a\nb" becomes "ab",
// and null gives an empty string.
std::string loader_message(const char* text, size_t max_bytes) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0' && out.size() < max_bytes; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Every symbol is bound before the check, so one pass finds the first missing required name.
bool load_cuda_driver_from(const char* library, cuda_driver_table* t, std::string* reason) {
  void* h = open_library(library, reason);
  if (h == nullptr) return false;
  std::string m;
  bind(h, "cuInit", t->init, true, &m);
  bind(h, "cuDriverGetVersion", t->driver_get_version, true, &m);
  bind(h, "cuGetErrorString", t->get_error_string, true, &m);
  bind(h, "cuDeviceGetCount", t->device_get_count, true, &m);
  bind(h, "cuDeviceGet", t->device_get, true, &m);
  bind(h, "cuDeviceGetName", t->device_get_name, true, &m);
  bind(h, "cuDeviceGetAttribute", t->device_get_attribute, true, &m);
  bind(h, "cuDeviceTotalMem_v2", t->device_total_mem, true, &m);
  bind(h, "cuDeviceGetPCIBusId", t->device_get_pci_bus_id, true, &m);
  bind(h, "cuDevicePrimaryCtxRetain", t->primary_ctx_retain, true, &m);
  bind(h, "cuDevicePrimaryCtxRelease_v2", t->primary_ctx_release, true, &m);
  bind(h, "cuCtxSetCurrent", t->ctx_set_current, true, &m);
  bind(h, "cuCtxGetDevice", t->ctx_get_device, true, &m);
  bind(h, "cuCtxSynchronize", t->ctx_synchronize, true, &m);
  bind(h, "cuModuleLoadData", t->module_load_data, true, &m);
  bind(h, "cuModuleUnload", t->module_unload, true, &m);
  bind(h, "cuModuleGetFunction", t->module_get_function, true, &m);
  bind(h, "cuModuleGetGlobal_v2", t->module_get_global, true, &m);
  bind(h, "cuMemAlloc_v2", t->mem_alloc, true, &m);
  bind(h, "cuMemFree_v2", t->mem_free, true, &m);
  bind(h, "cuMemcpyHtoD_v2", t->memcpy_htod, true, &m);
  bind(h, "cuMemcpyDtoH_v2", t->memcpy_dtoh, true, &m);
  bind(h, "cuMemHostAlloc", t->mem_host_alloc, true, &m);
  bind(h, "cuMemHostGetDevicePointer_v2", t->mem_host_get_device_pointer, true, &m);
  bind(h, "cuMemFreeHost", t->mem_free_host, true, &m);
  bind(h, "cuStreamCreate", t->stream_create, true, &m);
  bind(h, "cuStreamDestroy_v2", t->stream_destroy, true, &m);
  bind(h, "cuStreamSynchronize", t->stream_synchronize, true, &m);
  bind(h, "cuEventCreate", t->event_create, true, &m);
  bind(h, "cuEventRecord", t->event_record, true, &m);
  bind(h, "cuEventQuery", t->event_query, true, &m);
  bind(h, "cuEventDestroy_v2", t->event_destroy, true, &m);
  bind(h, "cuLaunchKernel", t->launch_kernel, true, &m);
  bind(h, "cuFuncGetAttribute", t->func_get_attribute, true, &m);
  bind(h, "cuFuncSetAttribute", t->func_set_attribute, true, &m);
  bind(h, "cuFuncSetCacheConfig", t->func_set_cache_config, true, &m);
  // The last two are optional: a missing one leaves the field null without failing the load.
  bind(h, "cuOccupancyMaxActiveBlocksPerMultiprocessor", t->occupancy_max_active_blocks, false, &m);
  bind(h, "cuEventElapsedTime", t->event_elapsed_time, false, &m);
  if (!m.empty()) {
    *t = cuda_driver_table{};
    return reject(h, m, reason);
  }
  return true;
}

bool load_nvml_from(const char* library, nvml_table* t, std::string* reason) {
  void* h = open_library(library, reason);
  if (h == nullptr) return false;
  std::string m;
  // Only init, shutdown and the two handle lookups are required; every other NVML field may be
  // null and callers test it.
  bind(h, "nvmlInit_v2", t->init, true, &m);
  bind(h, "nvmlShutdown", t->shutdown, true, &m);
  bind(h, "nvmlErrorString", t->error_string, false, &m);
  bind(h, "nvmlDeviceGetCount_v2", t->device_get_count, false, &m);
  bind(h, "nvmlDeviceGetHandleByIndex_v2", t->device_get_handle_by_index, true, &m);
  bind(h, "nvmlDeviceGetHandleByPciBusId_v2", t->device_get_handle_by_pci_bus_id, true, &m);
  bind(h, "nvmlDeviceGetPciInfo_v3", t->device_get_pci_info, false, &m);
  bind(h, "nvmlDeviceGetName", t->device_get_name, false, &m);
  bind(h, "nvmlDeviceGetTemperature", t->device_get_temperature, false, &m);
  bind(h, "nvmlDeviceGetPowerUsage", t->device_get_power_usage, false, &m);
  bind(h, "nvmlDeviceGetFanSpeed", t->device_get_fan_speed, false, &m);
  bind(h, "nvmlDeviceGetClockInfo", t->device_get_clock_info, false, &m);
  if (!m.empty()) {
    *t = nvml_table{};
    return reject(h, m, reason);
  }
  return true;
}

bool cuda_driver_load(std::string* reason) {
  cuda_state& s = cuda();
  // Concurrent first callers wait on the same attempt; later calls return its stored outcome and
  // never retry.
  std::call_once(s.once,
                 [&s] { s.loaded = load_cuda_driver_from("libcuda.so.1", &s.table, &s.reason); });
  // The reason is copied only on failure, and a null reason pointer is allowed.
  if (!s.loaded && reason != nullptr) *reason = s.reason;
  return s.loaded;
}

// The table is returned whatever the load outcome; before a successful load its fields are null.
const cuda_driver_table& cuda_driver() { return cuda().table; }

const char* cuda_error_text(cu_result result) {
  std::string ignored;
  // Loads first, so get_error_string is never called through an empty table.
  if (!cuda_driver_load(&ignored)) return "unknown";
  const char* text = nullptr;
  // A failed lookup or a null text both give "unknown"; otherwise the driver's own pointer is
  // returned.
  if (cuda().table.get_error_string(result, &text) != cu::success || text == nullptr)
    return "unknown";
  return text;
}

bool nvml_load(std::string* reason) {
  nvml_state& s = nvml_library();
  std::call_once(s.once,
                 [&s] { s.loaded = load_nvml_from("libnvidia-ml.so.1", &s.table, &s.reason); });
  if (!s.loaded && reason != nullptr) *reason = s.reason;
  return s.loaded;
}

// As with the CUDA table, the fields are null unless nvml_load succeeded.
const nvml_table& nvml_api() { return nvml_library().table; }
