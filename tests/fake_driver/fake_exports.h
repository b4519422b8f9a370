// The entry points the fake libraries export, declared once and checked against the engine's
// driver tables, so a signature that drifts from the contract fails to compile.
#pragma once

#include <type_traits>

#include "gpu/driver_api.h"

extern "C" {
// C linkage keeps the exported symbol names unmangled, so a lookup by bare name finds them; each
// declaration also supplies the function type that the assertions below compare.
cu_result cuInit(unsigned int flags);
cu_result cuDriverGetVersion(int* version);
// Unlike nvmlErrorString further down, the text comes back through an out parameter and the result
// is a status code.
cu_result cuGetErrorString(cu_result error, const char** text);
cu_result cuDeviceGetCount(int* count);
cu_result cuDeviceGet(cu_device* device, int ordinal);
cu_result cuDeviceGetName(char* name, int length, cu_device device);
cu_result cuDeviceGetAttribute(int* value, int attribute, cu_device device);
cu_result cuDeviceTotalMem_v2(size_t* bytes, cu_device device);
cu_result cuDeviceGetPCIBusId(char* bus_id, int length, cu_device device);
// Retain and release name a device rather than a context, and the state keeps one primary-context
// record per device slot.
cu_result cuDevicePrimaryCtxRetain(cu_context* context, cu_device device);
cu_result cuDevicePrimaryCtxRelease_v2(cu_device device);
cu_result cuCtxSetCurrent(cu_context context);
cu_result cuCtxGetDevice(cu_device* device);
cu_result cuCtxSynchronize();
cu_result cuModuleLoadData(cu_module* module, const void* image);
cu_result cuModuleUnload(cu_module module);
cu_result cuModuleGetFunction(cu_function* function, cu_module module, const char* name);
cu_result cuModuleGetGlobal_v2(cu_device_ptr* pointer, size_t* bytes, cu_module module,
                               const char* name);
cu_result cuMemAlloc_v2(cu_device_ptr* pointer, size_t bytes);
cu_result cuMemFree_v2(cu_device_ptr pointer);
cu_result cuMemcpyHtoD_v2(cu_device_ptr destination, const void* source, size_t bytes);
cu_result cuMemcpyDtoH_v2(void* destination, cu_device_ptr source, size_t bytes);
cu_result cuMemHostAlloc(void** pointer, size_t bytes, unsigned int flags);
cu_result cuMemHostGetDevicePointer_v2(cu_device_ptr* device_pointer, void* host_pointer,
                                       unsigned int flags);
cu_result cuMemFreeHost(void* pointer);
cu_result cuStreamCreate(cu_stream* stream, unsigned int flags);
cu_result cuStreamDestroy_v2(cu_stream stream);
cu_result cuStreamSynchronize(cu_stream stream);
cu_result cuEventCreate(cu_event* event, unsigned int flags);
cu_result cuEventRecord(cu_event event, cu_stream stream);
cu_result cuEventQuery(cu_event event);
cu_result cuEventDestroy_v2(cu_event event);
cu_result cuEventElapsedTime(float* milliseconds, cu_event start, cu_event end);
// The grid and block dimensions come as three separate values each, followed by the dynamic shared
// bytes, the stream, the kernel parameter array and the extra array.
cu_result cuLaunchKernel(cu_function function, unsigned int grid_x, unsigned int grid_y,
                         unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                         unsigned int block_z, unsigned int shared_bytes, cu_stream stream,
                         void** parameters, void** extra);
cu_result cuFuncGetAttribute(int* value, int attribute, cu_function function);
cu_result cuFuncSetAttribute(cu_function function, int attribute, int value);
cu_result cuFuncSetCacheConfig(cu_function function, int config);
cu_result cuOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, cu_function function,
                                                      int block_size, size_t shared_bytes);

// The NVML entry points return nvml_return instead of cu_result and take nvml_device handles.
nvml_return nvmlInit_v2();
nvml_return nvmlShutdown();
const char* nvmlErrorString(nvml_return result);
nvml_return nvmlDeviceGetCount_v2(unsigned int* count);
nvml_return nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvml_device* device);
nvml_return nvmlDeviceGetHandleByPciBusId_v2(const char* bus_id, nvml_device* device);
nvml_return nvmlDeviceGetPciInfo_v3(nvml_device device, nvml_pci_info* info);
nvml_return nvmlDeviceGetName(nvml_device device, char* name, unsigned int length);
nvml_return nvmlDeviceGetTemperature(nvml_device device, int sensor, unsigned int* celsius);
nvml_return nvmlDeviceGetPowerUsage(nvml_device device, unsigned int* milliwatts);
nvml_return nvmlDeviceGetFanSpeed(nvml_device device, unsigned int* percent);
nvml_return nvmlDeviceGetClockInfo(nvml_device device, int clock, unsigned int* mhz);
}

// decltype(&symbol) is the pointer-to-function type of the export, so a table field passes only if
// its parameters and result match exactly; if cuMemAlloc_v2 took unsigned int bytes instead of
// size_t, the mem_alloc check would fail to compile.
#define FAKE_SAME_SIGNATURE(table, field, symbol)                          \
  static_assert(std::is_same_v<decltype(table::field), decltype(&symbol)>, \
                #symbol " must match the " #table " field " #field)

// Each of the 38 CUDA functions declared above has one check here, in declaration order.
FAKE_SAME_SIGNATURE(cuda_driver_table, init, cuInit);
FAKE_SAME_SIGNATURE(cuda_driver_table, driver_get_version, cuDriverGetVersion);
FAKE_SAME_SIGNATURE(cuda_driver_table, get_error_string, cuGetErrorString);
FAKE_SAME_SIGNATURE(cuda_driver_table, device_get_count, cuDeviceGetCount);
FAKE_SAME_SIGNATURE(cuda_driver_table, device_get, cuDeviceGet);
FAKE_SAME_SIGNATURE(cuda_driver_table, device_get_name, cuDeviceGetName);
FAKE_SAME_SIGNATURE(cuda_driver_table, device_get_attribute, cuDeviceGetAttribute);
FAKE_SAME_SIGNATURE(cuda_driver_table, device_total_mem, cuDeviceTotalMem_v2);
FAKE_SAME_SIGNATURE(cuda_driver_table, device_get_pci_bus_id, cuDeviceGetPCIBusId);
FAKE_SAME_SIGNATURE(cuda_driver_table, primary_ctx_retain, cuDevicePrimaryCtxRetain);
FAKE_SAME_SIGNATURE(cuda_driver_table, primary_ctx_release, cuDevicePrimaryCtxRelease_v2);
FAKE_SAME_SIGNATURE(cuda_driver_table, ctx_set_current, cuCtxSetCurrent);
FAKE_SAME_SIGNATURE(cuda_driver_table, ctx_get_device, cuCtxGetDevice);
FAKE_SAME_SIGNATURE(cuda_driver_table, ctx_synchronize, cuCtxSynchronize);
FAKE_SAME_SIGNATURE(cuda_driver_table, module_load_data, cuModuleLoadData);
FAKE_SAME_SIGNATURE(cuda_driver_table, module_unload, cuModuleUnload);
FAKE_SAME_SIGNATURE(cuda_driver_table, module_get_function, cuModuleGetFunction);
FAKE_SAME_SIGNATURE(cuda_driver_table, module_get_global, cuModuleGetGlobal_v2);
FAKE_SAME_SIGNATURE(cuda_driver_table, mem_alloc, cuMemAlloc_v2);
FAKE_SAME_SIGNATURE(cuda_driver_table, mem_free, cuMemFree_v2);
FAKE_SAME_SIGNATURE(cuda_driver_table, memcpy_htod, cuMemcpyHtoD_v2);
FAKE_SAME_SIGNATURE(cuda_driver_table, memcpy_dtoh, cuMemcpyDtoH_v2);
FAKE_SAME_SIGNATURE(cuda_driver_table, mem_host_alloc, cuMemHostAlloc);
FAKE_SAME_SIGNATURE(cuda_driver_table, mem_host_get_device_pointer, cuMemHostGetDevicePointer_v2);
FAKE_SAME_SIGNATURE(cuda_driver_table, mem_free_host, cuMemFreeHost);
FAKE_SAME_SIGNATURE(cuda_driver_table, stream_create, cuStreamCreate);
FAKE_SAME_SIGNATURE(cuda_driver_table, stream_destroy, cuStreamDestroy_v2);
FAKE_SAME_SIGNATURE(cuda_driver_table, stream_synchronize, cuStreamSynchronize);
FAKE_SAME_SIGNATURE(cuda_driver_table, event_create, cuEventCreate);
FAKE_SAME_SIGNATURE(cuda_driver_table, event_record, cuEventRecord);
FAKE_SAME_SIGNATURE(cuda_driver_table, event_query, cuEventQuery);
FAKE_SAME_SIGNATURE(cuda_driver_table, event_destroy, cuEventDestroy_v2);
FAKE_SAME_SIGNATURE(cuda_driver_table, event_elapsed_time, cuEventElapsedTime);
FAKE_SAME_SIGNATURE(cuda_driver_table, launch_kernel, cuLaunchKernel);
FAKE_SAME_SIGNATURE(cuda_driver_table, func_get_attribute, cuFuncGetAttribute);
FAKE_SAME_SIGNATURE(cuda_driver_table, func_set_attribute, cuFuncSetAttribute);
FAKE_SAME_SIGNATURE(cuda_driver_table, func_set_cache_config, cuFuncSetCacheConfig);
// The argument is split across lines only because of its length; it is the same single check.
FAKE_SAME_SIGNATURE(cuda_driver_table, occupancy_max_active_blocks,
                    cuOccupancyMaxActiveBlocksPerMultiprocessor);

// Each of the 12 NVML functions declared above is checked against nvml_table in the same way.
FAKE_SAME_SIGNATURE(nvml_table, init, nvmlInit_v2);
FAKE_SAME_SIGNATURE(nvml_table, shutdown, nvmlShutdown);
FAKE_SAME_SIGNATURE(nvml_table, error_string, nvmlErrorString);
FAKE_SAME_SIGNATURE(nvml_table, device_get_count, nvmlDeviceGetCount_v2);
FAKE_SAME_SIGNATURE(nvml_table, device_get_handle_by_index, nvmlDeviceGetHandleByIndex_v2);
FAKE_SAME_SIGNATURE(nvml_table, device_get_handle_by_pci_bus_id, nvmlDeviceGetHandleByPciBusId_v2);
FAKE_SAME_SIGNATURE(nvml_table, device_get_pci_info, nvmlDeviceGetPciInfo_v3);
FAKE_SAME_SIGNATURE(nvml_table, device_get_name, nvmlDeviceGetName);
FAKE_SAME_SIGNATURE(nvml_table, device_get_temperature, nvmlDeviceGetTemperature);
FAKE_SAME_SIGNATURE(nvml_table, device_get_power_usage, nvmlDeviceGetPowerUsage);
FAKE_SAME_SIGNATURE(nvml_table, device_get_fan_speed, nvmlDeviceGetFanSpeed);
FAKE_SAME_SIGNATURE(nvml_table, device_get_clock_info, nvmlDeviceGetClockInfo);

#undef FAKE_SAME_SIGNATURE
