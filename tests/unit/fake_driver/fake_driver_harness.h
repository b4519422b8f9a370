// Loads the built fake libraries the way the engine does (dlopen, then one dlsym per table field)
// and runs each case in a forked child with its own VEK_FAKE_* environment: the libraries read
// the environment once per process. Failures inside the child are printed by it and fail its
// exit status, which the parent checks.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/driver_api.h"

namespace fake_test {

inline const std::string driver_dir = VEK_FAKE_DRIVER_DIR;

struct libraries {
  void* cuda_handle = nullptr;
  void* nvml_handle = nullptr;
  cuda_driver_table cu{};
  nvml_table ml{};
  std::vector<std::string> cuda_names;  // every name bound, for the export check
  std::vector<std::string> nvml_names;
};

template <typename F>
void bind(void* library, F* field, const char* name, std::vector<std::string>* names) {
  void* symbol = dlsym(library, name);
  EXPECT_NE(symbol, nullptr) << "missing export " << name;
  *field = reinterpret_cast<F>(symbol);
  names->push_back(name);
}

inline void bind_cuda(libraries* l) {
  void* h = l->cuda_handle;
  auto* n = &l->cuda_names;
  cuda_driver_table& t = l->cu;
  bind(h, &t.init, "cuInit", n);
  bind(h, &t.driver_get_version, "cuDriverGetVersion", n);
  bind(h, &t.get_error_string, "cuGetErrorString", n);
  bind(h, &t.device_get_count, "cuDeviceGetCount", n);
  bind(h, &t.device_get, "cuDeviceGet", n);
  bind(h, &t.device_get_name, "cuDeviceGetName", n);
  bind(h, &t.device_get_attribute, "cuDeviceGetAttribute", n);
  bind(h, &t.device_total_mem, "cuDeviceTotalMem_v2", n);
  bind(h, &t.device_get_pci_bus_id, "cuDeviceGetPCIBusId", n);
  bind(h, &t.primary_ctx_retain, "cuDevicePrimaryCtxRetain", n);
  bind(h, &t.primary_ctx_release, "cuDevicePrimaryCtxRelease_v2", n);
  bind(h, &t.ctx_set_current, "cuCtxSetCurrent", n);
  bind(h, &t.ctx_get_device, "cuCtxGetDevice", n);
  bind(h, &t.ctx_synchronize, "cuCtxSynchronize", n);
  bind(h, &t.module_load_data, "cuModuleLoadData", n);
  bind(h, &t.module_unload, "cuModuleUnload", n);
  bind(h, &t.module_get_function, "cuModuleGetFunction", n);
  bind(h, &t.module_get_global, "cuModuleGetGlobal_v2", n);
  bind(h, &t.mem_alloc, "cuMemAlloc_v2", n);
  bind(h, &t.mem_free, "cuMemFree_v2", n);
  bind(h, &t.memcpy_htod, "cuMemcpyHtoD_v2", n);
  bind(h, &t.memcpy_dtoh, "cuMemcpyDtoH_v2", n);
  bind(h, &t.mem_host_alloc, "cuMemHostAlloc", n);
  bind(h, &t.mem_host_get_device_pointer, "cuMemHostGetDevicePointer_v2", n);
  bind(h, &t.mem_free_host, "cuMemFreeHost", n);
  bind(h, &t.stream_create, "cuStreamCreate", n);
  bind(h, &t.stream_destroy, "cuStreamDestroy_v2", n);
  bind(h, &t.stream_synchronize, "cuStreamSynchronize", n);
  bind(h, &t.event_create, "cuEventCreate", n);
  bind(h, &t.event_record, "cuEventRecord", n);
  bind(h, &t.event_query, "cuEventQuery", n);
  bind(h, &t.event_destroy, "cuEventDestroy_v2", n);
  bind(h, &t.event_elapsed_time, "cuEventElapsedTime", n);
  bind(h, &t.launch_kernel, "cuLaunchKernel", n);
  bind(h, &t.func_get_attribute, "cuFuncGetAttribute", n);
  bind(h, &t.func_set_attribute, "cuFuncSetAttribute", n);
  bind(h, &t.func_set_cache_config, "cuFuncSetCacheConfig", n);
  bind(h, &t.occupancy_max_active_blocks, "cuOccupancyMaxActiveBlocksPerMultiprocessor", n);
}

inline void bind_nvml(libraries* l) {
  void* h = l->nvml_handle;
  auto* n = &l->nvml_names;
  nvml_table& t = l->ml;
  bind(h, &t.init, "nvmlInit_v2", n);
  bind(h, &t.shutdown, "nvmlShutdown", n);
  bind(h, &t.error_string, "nvmlErrorString", n);
  bind(h, &t.device_get_count, "nvmlDeviceGetCount_v2", n);
  bind(h, &t.device_get_handle_by_index, "nvmlDeviceGetHandleByIndex_v2", n);
  bind(h, &t.device_get_handle_by_pci_bus_id, "nvmlDeviceGetHandleByPciBusId_v2", n);
  bind(h, &t.device_get_pci_info, "nvmlDeviceGetPciInfo_v3", n);
  bind(h, &t.device_get_name, "nvmlDeviceGetName", n);
  bind(h, &t.device_get_temperature, "nvmlDeviceGetTemperature", n);
  bind(h, &t.device_get_power_usage, "nvmlDeviceGetPowerUsage", n);
  bind(h, &t.device_get_fan_speed, "nvmlDeviceGetFanSpeed", n);
  bind(h, &t.device_get_clock_info, "nvmlDeviceGetClockInfo", n);
}

// Opens both libraries from the build folder (by path: the test program's own LD_LIBRARY_PATH is
// fixed at its start; FakeDriverLoad checks the lookup by name separately).
inline void open_libraries(libraries* l) {
  l->cuda_handle = dlopen((driver_dir + "/libcuda.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(l->cuda_handle, nullptr) << dlerror();
  l->nvml_handle = dlopen((driver_dir + "/libnvidia-ml.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(l->nvml_handle, nullptr) << dlerror();
  bind_cuda(l);
  bind_nvml(l);
}

using environment = std::vector<std::pair<std::string, std::string>>;

// Waits for a child up to `limit`; kills it when it is still running then. Its wait status, or -1
// when it had to be killed.
inline int wait_bounded(pid_t child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Runs `body` in a forked child where exactly the given VEK_FAKE_* variables are set.
inline void run_isolated(const environment& variables, const std::function<void(libraries&)>& body,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const char* name :
         {"VEK_FAKE_GPUS", "VEK_FAKE_NVML_ORDER", "VEK_FAKE_GPU_THREADS", "VEK_FAKE_CUINIT_ERROR"})
      unsetenv(name);
    for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
    libraries l;
    open_libraries(&l);
    if (!::testing::Test::HasFailure()) body(l);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const int status = wait_bounded(child, limit);
  ASSERT_NE(status, -1) << "the case did not end within " << limit.count() << " ms";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the case failed in its child (see its messages above), wait status " << status;
}

// cuInit, then device `index`'s primary context made current on this thread.
inline void use_device(const libraries& l, int index, cu_context* context = nullptr) {
  ASSERT_EQ(l.cu.init(0), cu::success);
  cu_device device = 0;
  ASSERT_EQ(l.cu.device_get(&device, index), cu::success);
  cu_context primary = nullptr;
  ASSERT_EQ(l.cu.primary_ctx_retain(&primary, device), cu::success);
  ASSERT_EQ(l.cu.ctx_set_current(primary), cu::success);
  if (context) *context = primary;
}

}  // namespace fake_test
