// The contract between the GPU engine and the NVIDIA libraries it loads at run time.
//
// The engine never links the CUDA driver or NVML. It opens "libcuda.so.1" and
// "libnvidia-ml.so.1" with dlopen and fills the two tables below by symbol name (versioned entry
// points by the exported names given beside each field). Everything here is declared by us: the
// handle types are opaque, and the numeric constants are the ABI values of the published driver
// interface. A host without the libraries (or with a library missing a required entry point)
// gets a disabled backend with a reason, never a crash.
//
// Tests keep this path whole and put our own fake libraries first on LD_LIBRARY_PATH
// (tests/fake_driver); the fake exports the same names with the same signatures.
//
// Rules for callers:
// - Every call returns a cu_result (0 = success) or an nvml_return (0 = success).
// - Device memory is addressed with cu_device_ptr values; host memory mapped for the device has a
//   separate device pointer (cuMemHostGetDevicePointer).
// - A context must be current on the calling thread before memory, module or launch calls: the
//   engine uses each device's primary context (cuDevicePrimaryCtxRetain + cuCtxSetCurrent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
using cu_result = int;
using cu_device = int;
using cu_device_ptr = unsigned long long;
struct cu_context_opaque;
struct cu_module_opaque;
struct cu_function_opaque;
struct cu_stream_opaque;
struct cu_event_opaque;
using cu_context = cu_context_opaque*;
using cu_module = cu_module_opaque*;
using cu_function = cu_function_opaque*;
using cu_stream = cu_stream_opaque*;
using cu_event = cu_event_opaque*;

using nvml_return = int;
struct nvml_device_opaque;
using nvml_device = nvml_device_opaque*;

// NVML's PCI record (the v3 layout): only bus_id is read.
struct nvml_pci_info {
  char bus_id_legacy[16];
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  unsigned int pci_device_id;
  unsigned int pci_subsystem_id;
  char bus_id[32];
};
}

namespace cu {
// cu_result values the engine tells apart.
constexpr cu_result success = 0;
constexpr cu_result error_invalid_value = 1;
constexpr cu_result error_out_of_memory = 2;
constexpr cu_result error_not_initialized = 3;
constexpr cu_result error_no_device = 100;
constexpr cu_result error_invalid_device = 101;
constexpr cu_result error_invalid_image = 200;
constexpr cu_result error_invalid_context = 201;
constexpr cu_result error_no_binary_for_gpu = 209;
constexpr cu_result error_file_not_found = 301;
constexpr cu_result error_invalid_handle = 400;
constexpr cu_result error_not_found = 500;
constexpr cu_result error_not_ready = 600;
constexpr cu_result error_illegal_address = 700;
constexpr cu_result error_launch_out_of_resources = 701;
constexpr cu_result error_launch_timeout = 702;
constexpr cu_result error_launch_failed = 719;
constexpr cu_result error_unknown = 999;

// Device attributes (cuDeviceGetAttribute).
constexpr int attr_max_threads_per_block = 1;
constexpr int attr_max_shared_memory_per_block = 8;
constexpr int attr_total_constant_memory = 9;
constexpr int attr_warp_size = 10;
constexpr int attr_max_registers_per_block = 12;
constexpr int attr_clock_rate = 13;
constexpr int attr_multiprocessor_count = 16;
constexpr int attr_pci_bus_id = 33;
constexpr int attr_pci_device_id = 34;
constexpr int attr_max_threads_per_multiprocessor = 39;
constexpr int attr_pci_domain_id = 50;
constexpr int attr_compute_capability_major = 75;
constexpr int attr_compute_capability_minor = 76;
constexpr int attr_max_shared_memory_per_multiprocessor = 81;
constexpr int attr_max_registers_per_multiprocessor = 82;
constexpr int attr_single_to_double_precision_perf_ratio = 87;

// Function attributes (cuFuncGetAttribute / cuFuncSetAttribute).
constexpr int func_attr_max_threads_per_block = 0;
constexpr int func_attr_shared_size_bytes = 1;
constexpr int func_attr_const_size_bytes = 2;
constexpr int func_attr_local_size_bytes = 3;
constexpr int func_attr_num_regs = 4;
constexpr int func_attr_max_dynamic_shared_size_bytes = 8;
constexpr int func_attr_preferred_shared_memory_carveout = 9;

// Cache preferences (cuFuncSetCacheConfig).
constexpr int func_cache_prefer_none = 0;
constexpr int func_cache_prefer_shared = 1;
constexpr int func_cache_prefer_l1 = 2;
constexpr int func_cache_prefer_equal = 3;

// Flags.
constexpr unsigned int mem_host_alloc_portable = 0x01;
constexpr unsigned int mem_host_alloc_device_map = 0x02;
constexpr unsigned int event_disable_timing = 0x02;
constexpr unsigned int stream_non_blocking = 0x01;
}  // namespace cu

namespace nvml {
constexpr nvml_return success = 0;
constexpr nvml_return error_not_supported = 3;
constexpr nvml_return error_not_found = 6;
constexpr int temperature_gpu = 0;
constexpr int clock_graphics = 0;
constexpr int clock_sm = 1;
constexpr int clock_mem = 2;
}  // namespace nvml

// The CUDA driver entry points the engine uses. Each field names the exported symbol it is
// filled from. All are required except where marked optional (null when the library lacks it).
struct cuda_driver_table {
  cu_result (*init)(unsigned int flags);                                      // cuInit
  cu_result (*driver_get_version)(int* version);                              // cuDriverGetVersion
  cu_result (*get_error_string)(cu_result error, const char** text);          // cuGetErrorString
  cu_result (*device_get_count)(int* count);                                  // cuDeviceGetCount
  cu_result (*device_get)(cu_device* device, int ordinal);                    // cuDeviceGet
  cu_result (*device_get_name)(char* name, int length, cu_device device);     // cuDeviceGetName
  cu_result (*device_get_attribute)(int* value, int attribute, cu_device device);  // cuDeviceGetAttribute
  cu_result (*device_total_mem)(size_t* bytes, cu_device device);             // cuDeviceTotalMem_v2
  cu_result (*device_get_pci_bus_id)(char* bus_id, int length, cu_device device);  // cuDeviceGetPCIBusId
  cu_result (*primary_ctx_retain)(cu_context* context, cu_device device);     // cuDevicePrimaryCtxRetain
  cu_result (*primary_ctx_release)(cu_device device);                         // cuDevicePrimaryCtxRelease_v2
  cu_result (*ctx_set_current)(cu_context context);                           // cuCtxSetCurrent
  cu_result (*ctx_get_device)(cu_device* device);                             // cuCtxGetDevice
  cu_result (*ctx_synchronize)();                                             // cuCtxSynchronize
  cu_result (*module_load_data)(cu_module* module, const void* image);        // cuModuleLoadData
  cu_result (*module_unload)(cu_module module);                               // cuModuleUnload
  cu_result (*module_get_function)(cu_function* function, cu_module module, const char* name);  // cuModuleGetFunction
  cu_result (*module_get_global)(cu_device_ptr* pointer, size_t* bytes, cu_module module,
                                 const char* name);                           // cuModuleGetGlobal_v2
  cu_result (*mem_alloc)(cu_device_ptr* pointer, size_t bytes);               // cuMemAlloc_v2
  cu_result (*mem_free)(cu_device_ptr pointer);                               // cuMemFree_v2
  cu_result (*memcpy_htod)(cu_device_ptr destination, const void* source, size_t bytes);  // cuMemcpyHtoD_v2
  cu_result (*memcpy_dtoh)(void* destination, cu_device_ptr source, size_t bytes);        // cuMemcpyDtoH_v2
  cu_result (*mem_host_alloc)(void** pointer, size_t bytes, unsigned int flags);          // cuMemHostAlloc
  cu_result (*mem_host_get_device_pointer)(cu_device_ptr* device_pointer, void* host_pointer,
                                           unsigned int flags);               // cuMemHostGetDevicePointer_v2
  cu_result (*mem_free_host)(void* pointer);                                  // cuMemFreeHost
  cu_result (*stream_create)(cu_stream* stream, unsigned int flags);          // cuStreamCreate
  cu_result (*stream_destroy)(cu_stream stream);                              // cuStreamDestroy_v2
  cu_result (*stream_synchronize)(cu_stream stream);                          // cuStreamSynchronize
  cu_result (*event_create)(cu_event* event, unsigned int flags);             // cuEventCreate
  cu_result (*event_record)(cu_event event, cu_stream stream);                // cuEventRecord
  cu_result (*event_query)(cu_event event);                                   // cuEventQuery
  cu_result (*event_destroy)(cu_event event);                                 // cuEventDestroy_v2
  cu_result (*launch_kernel)(cu_function function, unsigned int grid_x, unsigned int grid_y,
                             unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                             unsigned int block_z, unsigned int shared_bytes, cu_stream stream,
                             void** parameters, void** extra);                // cuLaunchKernel
  cu_result (*func_get_attribute)(int* value, int attribute, cu_function function);  // cuFuncGetAttribute
  cu_result (*func_set_attribute)(cu_function function, int attribute, int value);   // cuFuncSetAttribute
  cu_result (*func_set_cache_config)(cu_function function, int config);             // cuFuncSetCacheConfig
  // Optional: without it the autotuner counts one resident block per multiprocessor.
  cu_result (*occupancy_max_active_blocks)(int* blocks, cu_function function, int block_size,
                                           size_t shared_bytes);  // cuOccupancyMaxActiveBlocksPerMultiprocessor
  // Optional: milliseconds between two completed events created with timing (the autotuner's
  // clock); without it the autotuner times launches on the host's monotonic clock.
  cu_result (*event_elapsed_time)(float* milliseconds, cu_event start, cu_event end);  // cuEventElapsedTime
};

// The NVML entry points. All optional except init/shutdown/handle lookups: a missing reading
// leaves its field empty.
struct nvml_table {
  nvml_return (*init)();                                                        // nvmlInit_v2
  nvml_return (*shutdown)();                                                    // nvmlShutdown
  const char* (*error_string)(nvml_return result);                              // nvmlErrorString
  nvml_return (*device_get_count)(unsigned int* count);                         // nvmlDeviceGetCount_v2
  nvml_return (*device_get_handle_by_index)(unsigned int index, nvml_device* device);  // nvmlDeviceGetHandleByIndex_v2
  nvml_return (*device_get_handle_by_pci_bus_id)(const char* bus_id, nvml_device* device);  // nvmlDeviceGetHandleByPciBusId_v2
  nvml_return (*device_get_pci_info)(nvml_device device, nvml_pci_info* info);  // nvmlDeviceGetPciInfo_v3
  nvml_return (*device_get_name)(nvml_device device, char* name, unsigned int length);  // nvmlDeviceGetName
  nvml_return (*device_get_temperature)(nvml_device device, int sensor, unsigned int* celsius);  // nvmlDeviceGetTemperature
  nvml_return (*device_get_power_usage)(nvml_device device, unsigned int* milliwatts);  // nvmlDeviceGetPowerUsage
  nvml_return (*device_get_fan_speed)(nvml_device device, unsigned int* percent);      // nvmlDeviceGetFanSpeed
  nvml_return (*device_get_clock_info)(nvml_device device, int clock, unsigned int* mhz);  // nvmlDeviceGetClockInfo
};

// Loads the driver library once per process (later calls return the first outcome). On failure
// `reason` says why ("libcuda.so.1: cannot open shared object file", "missing cuInit", ...) and
// the table is not usable.
bool cuda_driver_load(std::string* reason);
// The table; only valid after cuda_driver_load returned true.
const cuda_driver_table& cuda_driver();
// The driver's text for an error code, or "unknown" (also when the driver is not loaded).
const char* cuda_error_text(cu_result result);

// The same for NVML (optional everywhere: GPU mining works without it).
bool nvml_load(std::string* reason);
// (Named apart from the nvml namespace of constants above.)
const nvml_table& nvml_api();
