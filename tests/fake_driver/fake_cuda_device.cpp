// Fake CUDA driver: initialisation, error texts, device queries and primary contexts.
#include <cstdio>
#include <cstring>

#include "fake_cuda_state.h"

namespace {

using guard = std::lock_guard<std::mutex>;

constexpr int fake_driver_version = 13000;

struct error_text {
  cu_result code;
  const char* text;
};
constexpr error_text error_texts[] = {
    {cu::success, "no error"},
    {cu::error_invalid_value, "invalid argument"},
    {cu::error_out_of_memory, "out of memory"},
    {cu::error_not_initialized, "initialization error"},
    {cu::error_no_device, "no CUDA-capable device is detected"},
    {cu::error_invalid_device, "invalid device ordinal"},
    {cu::error_invalid_image, "device kernel image is invalid"},
    {cu::error_invalid_context, "invalid device context"},
    {cu::error_no_binary_for_gpu, "no kernel image is available for execution on the device"},
    {cu::error_file_not_found, "file not found"},
    {cu::error_invalid_handle, "invalid resource handle"},
    {cu::error_not_found, "named symbol not found"},
    {cu::error_not_ready, "device not ready"},
    {cu::error_illegal_address, "an illegal memory access was encountered"},
    {cu::error_launch_out_of_resources, "too many resources requested for launch"},
    {cu::error_launch_timeout, "the launch timed out and was terminated"},
    {cu::error_launch_failed, "unspecified launch failure"},
    {cu::error_unknown, "unknown error"},
};

cu_result device_at(fake_cuda& state, cu_device device, fake_device** out) {
  if (cu_result status = state.ready(); status != cu::success) return status;
  if (device < 0 || static_cast<size_t>(device) >= state.devices.size())
    return cu::error_invalid_device;
  *out = state.devices[static_cast<size_t>(device)].get();
  return cu::success;
}

bool attribute_value(const fake_gpu& gpu, int attribute, int* value) {
  const fake_sm_limits limits = fake_limits_for(gpu.capability());
  switch (attribute) {
    case cu::attr_max_threads_per_block:
      *value = 1024;
      return true;
    case cu::attr_max_shared_memory_per_block:
      *value = fake_default_shared_per_block;
      return true;
    case cu::attr_total_constant_memory:
      *value = 65536;
      return true;
    case cu::attr_warp_size:
      *value = 32;
      return true;
    case cu::attr_max_registers_per_block:
    case cu::attr_max_registers_per_multiprocessor:
      *value = fake_registers_per_sm;
      return true;
    case cu::attr_clock_rate:
      *value = static_cast<int>(gpu.sm_clock_mhz.value_or(1800)) * 1000;
      return true;
    case cu::attr_multiprocessor_count:
      *value = static_cast<int>(gpu.sms);
      return true;
    case cu::attr_pci_bus_id:
      *value = static_cast<int>(gpu.pci_bus);
      return true;
    case cu::attr_pci_device_id:
      *value = static_cast<int>(gpu.pci_device);
      return true;
    case cu::attr_max_threads_per_multiprocessor:
      *value = limits.threads_per_sm;
      return true;
    case cu::attr_pci_domain_id:
      *value = static_cast<int>(gpu.pci_domain);
      return true;
    case cu::attr_compute_capability_major:
      *value = gpu.cc_major;
      return true;
    case cu::attr_compute_capability_minor:
      *value = gpu.cc_minor;
      return true;
    case cu::attr_max_shared_memory_per_multiprocessor:
      *value = limits.shared_per_sm;
      return true;
    case cu::attr_single_to_double_precision_perf_ratio:
      *value = static_cast<int>(gpu.fp64_ratio);
      return true;
    default:
      return false;
  }
}

void copy_text(const std::string& text, char* out, int length) {
  const size_t room = static_cast<size_t>(length) - 1;
  const size_t n = text.size() < room ? text.size() : room;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

extern "C" {

cu_result cuInit(unsigned int flags) {
  if (flags != 0) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (state.initialised) return state.init_result;
  state.initialised = true;
  std::string error;
  if (!fake_machine_from_environment(&state.machine, &error)) {
    std::fprintf(stderr, "fake libcuda: %s\n", error.c_str());
    state.init_result = cu::error_unknown;
    return state.init_result;
  }
  if (state.machine.cuinit_error != 0) {
    state.init_result = state.machine.cuinit_error;
    return state.init_result;
  }
  // A forked child runs its launches on the calling thread (see fake_launch_runner).
  const bool forked = state.parent != nullptr;
  for (size_t i = 0; i < state.machine.gpus.size(); i++) {
    state.devices.push_back(
        std::make_unique<fake_device>(state.machine.gpus[i], state.machine.worker_threads, forked));
    state.contexts[i].device = static_cast<int>(i);
  }
  state.init_result = cu::success;
  return state.init_result;
}

cu_result cuDriverGetVersion(int* version) {
  if (!version) return cu::error_invalid_value;
  *version = fake_driver_version;
  return cu::success;
}

cu_result cuGetErrorString(cu_result error, const char** text) {
  if (!text) return cu::error_invalid_value;
  for (const error_text& entry : error_texts)
    if (entry.code == error) {
      *text = entry.text;
      return cu::success;
    }
  *text = nullptr;
  return cu::error_invalid_value;
}

cu_result cuDeviceGetCount(int* count) {
  if (!count) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  *count = static_cast<int>(state.devices.size());
  return cu::success;
}

cu_result cuDeviceGet(cu_device* device, int ordinal) {
  if (!device) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  fake_device* found = nullptr;
  if (cu_result status = device_at(state, ordinal, &found); status != cu::success) return status;
  *device = ordinal;
  return cu::success;
}

cu_result cuDeviceGetName(char* name, int length, cu_device device) {
  if (!name || length <= 0) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  fake_device* found = nullptr;
  if (cu_result status = device_at(state, device, &found); status != cu::success) return status;
  copy_text(found->gpu.name, name, length);
  return cu::success;
}

cu_result cuDeviceGetAttribute(int* value, int attribute, cu_device device) {
  if (!value) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  fake_device* found = nullptr;
  if (cu_result status = device_at(state, device, &found); status != cu::success) return status;
  return attribute_value(found->gpu, attribute, value) ? cu::success : cu::error_invalid_value;
}

cu_result cuDeviceTotalMem_v2(size_t* bytes, cu_device device) {
  if (!bytes) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  fake_device* found = nullptr;
  if (cu_result status = device_at(state, device, &found); status != cu::success) return status;
  *bytes = static_cast<size_t>(found->gpu.memory_mib) << 20;
  return cu::success;
}

cu_result cuDeviceGetPCIBusId(char* bus_id, int length, cu_device device) {
  if (!bus_id || length <= 0) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  fake_device* found = nullptr;
  if (cu_result status = device_at(state, device, &found); status != cu::success) return status;
  copy_text(fake_cuda_bus_id(found->gpu), bus_id, length);
  return cu::success;
}

cu_result cuDevicePrimaryCtxRetain(cu_context* context, cu_device device) {
  if (!context) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  fake_device* found = nullptr;
  if (cu_result status = device_at(state, device, &found); status != cu::success) return status;
  fake_context& primary = state.contexts[static_cast<size_t>(device)];
  primary.references++;
  *context = reinterpret_cast<cu_context>(&primary);
  return cu::success;
}

cu_result cuDevicePrimaryCtxRelease_v2(cu_device device) {
  fake_cuda& state = fake_state();
  fake_launch_runner* runner = nullptr;
  {
    guard hold(state.lock);
    fake_device* found = nullptr;
    if (cu_result status = device_at(state, device, &found); status != cu::success) return status;
    fake_context& primary = state.contexts[static_cast<size_t>(device)];
    if (primary.references == 0) return cu::error_invalid_context;
    if (primary.references > 1) {
      primary.references--;
      return cu::success;
    }
    runner = &found->runner;
  }
  // The last reference: the context and everything in it go away once its launches ended.
  runner->wait_until_settled();
  guard hold(state.lock);
  fake_context& primary = state.contexts[static_cast<size_t>(device)];
  if (primary.references == 0) return cu::error_invalid_context;
  if (--primary.references == 0) state.destroy_context_resources(&primary);
  return cu::success;
}

cu_result cuCtxSetCurrent(cu_context context) {
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  auto* candidate = reinterpret_cast<fake_context*>(context);
  if (candidate && (candidate < state.contexts.data() ||
                    candidate >= state.contexts.data() + state.devices.size()))
    return cu::error_invalid_context;
  fake_thread_context() = candidate;
  return cu::success;
}

cu_result cuCtxGetDevice(cu_device* device) {
  if (!device) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  fake_context* context = nullptr;
  if (cu_result status = state.current(&context); status != cu::success) return status;
  *device = context->device;
  return cu::success;
}

cu_result cuCtxSynchronize() {
  fake_cuda& state = fake_state();
  fake_launch_runner* runner = nullptr;
  {
    guard hold(state.lock);
    fake_context* context = nullptr;
    if (cu_result status = state.current(&context); status != cu::success) return status;
    runner = &state.device_of(context).runner;
  }
  return runner->wait_all();
}

}  // extern "C"
