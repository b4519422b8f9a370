// Fake NVML: the same VEK_FAKE_GPUS devices as the fake CUDA driver, in NVML's own order
// (VEK_FAKE_NVML_ORDER), with scripted readings; a reading given as "-" is not supported.
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "fake_config.h"
#include "fake_exports.h"

namespace {

using guard = std::lock_guard<std::mutex>;

// Status codes with no nvml:: name; nvmlErrorString maps them to text.
constexpr nvml_return uninitialized = 1;
constexpr nvml_return invalid_argument = 2;
constexpr nvml_return insufficient_size = 7;
constexpr nvml_return unknown = 999;
constexpr unsigned nvidia_vendor = 0x10de;
constexpr unsigned rtx_3080_device = 0x2206;

struct nvml_state {
  std::mutex lock;
  unsigned initialised = 0;  // nvmlInit_v2 calls not yet matched by nvmlShutdown
  bool parsed = false;
  fake_machine machine;
  // Handles are addresses of these elements, so the vector is filled only once, at the first
  // successful nvmlInit_v2, and never resized afterwards.
  std::vector<fake_gpu> devices;  // in NVML order; handles point at these
  // Reads of each scripted reading so far, per device (the next step to give).
  std::vector<std::array<uint64_t, fake_reading_count>> reads;
};

nvml_state& state() {
  static nvml_state* instance = new nvml_state;  // handles stay valid until the process ends
  return *instance;
}

// The record behind a handle, when the library is initialised and the handle is one of ours.
nvml_return device_of(nvml_device handle, const fake_gpu** gpu) {
  nvml_state& s = state();
  guard hold(s.lock);
  // Fails after the last nvmlShutdown even for a handle that was valid earlier.
  if (s.initialised == 0) return uninitialized;
  // A handle is accepted only if it points into devices, so only handles given out by this library
  // pass.
  auto* candidate = reinterpret_cast<const fake_gpu*>(handle);
  if (!candidate || candidate < s.devices.data() ||
      candidate >= s.devices.data() + s.devices.size())
    return invalid_argument;
  *gpu = candidate;
  return nvml::success;
}

// A fixed reading, or the next step of a scripted one.
nvml_return reading(nvml_device handle, unsigned* out,
                    const std::optional<unsigned> fake_gpu::*field, fake_reading kind) {
  const fake_gpu* gpu = nullptr;
  // device_of takes and releases the lock on its own; the read counter below takes it again.
  if (nvml_return status = device_of(handle, &gpu); status != nvml::success) return status;
  if (!out) return invalid_argument;
  // The fixed reading is the default; scripted steps, when present, replace it.
  std::optional<unsigned> value = gpu->*field;
  const std::vector<std::optional<unsigned>>& steps = gpu->reading_steps[kind];
  if (!steps.empty()) {
    nvml_state& s = state();
    guard hold(s.lock);
    uint64_t& count = s.reads[static_cast<size_t>(gpu - s.devices.data())][kind];
    // Steps cycle: with 3 steps, reads 0, 1, 2, 3 give steps 0, 1, 2, 0. An empty step makes only
    // that read unsupported, and it still advances the count.
    value = steps[count % steps.size()];
    count++;
  }
  if (!value) return nvml::error_not_supported;
  *out = *value;
  return nvml::success;
}

void copy_bounded(char* out, size_t room, const std::string& text) {
  // Truncates to room - 1 bytes and always ends with a NUL, so room must be at least 1.
  const size_t n = text.size() < room - 1 ? text.size() : room - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

extern "C" {

nvml_return nvmlInit_v2() {
  nvml_state& s = state();
  guard hold(s.lock);
  // The environment is parsed once; a later init, even after a full shutdown, reuses the same
  // devices, so handles stay the same. On a parse error nothing is counted, and the next init
  // tries again.
  if (!s.parsed) {
    std::string error;
    if (!fake_machine_from_environment(&s.machine, &error)) {
      std::fprintf(stderr, "fake libnvidia-ml: %s\n", error.c_str());
      return unknown;
    }
    // nvml_order holds indices into the machine's gpus in NVML's order, which can differ from the
    // CUDA driver's.
    for (int index : s.machine.nvml_order)
      s.devices.push_back(s.machine.gpus[static_cast<size_t>(index)]);
    // Every read counter starts at zero, so a scripted reading starts at its first step.
    s.reads.assign(s.devices.size(), {});
    s.parsed = true;
  }
  s.initialised++;
  return nvml::success;
}

nvml_return nvmlShutdown() {
  nvml_state& s = state();
  guard hold(s.lock);
  // Inits are counted, so a nested init stays usable until every one is matched by a shutdown.
  if (s.initialised == 0) return uninitialized;
  s.initialised--;
  return nvml::success;
}

const char* nvmlErrorString(nvml_return result) {
  switch (result) {
    case nvml::success:
      return "Success";
    case uninitialized:
      return "Uninitialized";
    case invalid_argument:
      return "Invalid Argument";
    case nvml::error_not_supported:
      return "Not Supported";
    case nvml::error_not_found:
      return "Not Found";
    case insufficient_size:
      return "Insufficient Size";
    default:
      return "Unknown Error";
  }
}

nvml_return nvmlDeviceGetCount_v2(unsigned int* count) {
  nvml_state& s = state();
  guard hold(s.lock);
  if (s.initialised == 0) return uninitialized;
  if (!count) return invalid_argument;
  *count = static_cast<unsigned>(s.devices.size());
  return nvml::success;
}

nvml_return nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvml_device* device) {
  nvml_state& s = state();
  guard hold(s.lock);
  if (s.initialised == 0) return uninitialized;
  if (!device || index >= s.devices.size()) return invalid_argument;
  *device = reinterpret_cast<nvml_device>(&s.devices[index]);
  return nvml::success;
}

nvml_return nvmlDeviceGetHandleByPciBusId_v2(const char* bus_id, nvml_device* device) {
  nvml_state& s = state();
  guard hold(s.lock);
  if (s.initialised == 0) return uninitialized;
  unsigned domain = 0, bus = 0, slot = 0, function = 0;
  // The bus id is read up to 64 bytes, and all four of its parts must match a device.
  if (!bus_id || !device ||
      !fake_parse_bus_id(std::string_view(bus_id, strnlen(bus_id, 64)), &domain, &bus, &slot,
                         &function))
    return invalid_argument;
  for (fake_gpu& gpu : s.devices)
    if (gpu.pci_domain == domain && gpu.pci_bus == bus && gpu.pci_device == slot &&
        gpu.pci_function == function) {
      *device = reinterpret_cast<nvml_device>(&gpu);
      return nvml::success;
    }
  return nvml::error_not_found;
}

nvml_return nvmlDeviceGetPciInfo_v3(nvml_device device, nvml_pci_info* info) {
  const fake_gpu* gpu = nullptr;
  if (nvml_return status = device_of(device, &gpu); status != nvml::success) return status;
  if (!info) return invalid_argument;
  // Zeroing first leaves every field not set below at 0.
  std::memset(info, 0, sizeof *info);
  copy_bounded(info->bus_id_legacy, sizeof info->bus_id_legacy, fake_cuda_bus_id(*gpu));
  copy_bounded(info->bus_id, sizeof info->bus_id, fake_nvml_bus_id(*gpu));
  info->domain = gpu->pci_domain;
  info->bus = gpu->pci_bus;
  info->device = gpu->pci_device;
  // Device id in the high 16 bits, vendor in the low 16: 0x2206 << 16 | 0x10de gives 0x220610de.
  info->pci_device_id = rtx_3080_device << 16 | nvidia_vendor;
  info->pci_subsystem_id = 0;
  return nvml::success;
}

nvml_return nvmlDeviceGetName(nvml_device device, char* name, unsigned int length) {
  const fake_gpu* gpu = nullptr;
  if (nvml_return status = device_of(device, &gpu); status != nvml::success) return status;
  if (!name) return invalid_argument;
  // The buffer must hold the whole name plus its NUL; a name that does not fit is refused, never
  // cut short.
  if (length < gpu->name.size() + 1) return insufficient_size;
  copy_bounded(name, length, gpu->name);
  return nvml::success;
}

nvml_return nvmlDeviceGetTemperature(nvml_device device, int sensor, unsigned int* celsius) {
  // Only the GPU sensor is modelled; any other sensor is an invalid argument.
  if (sensor != nvml::temperature_gpu) return invalid_argument;
  return reading(device, celsius, &fake_gpu::temperature_c, fake_temperature);
}

nvml_return nvmlDeviceGetPowerUsage(nvml_device device, unsigned int* milliwatts) {
  return reading(device, milliwatts, &fake_gpu::power_mw, fake_power);
}

nvml_return nvmlDeviceGetFanSpeed(nvml_device device, unsigned int* percent) {
  return reading(device, percent, &fake_gpu::fan_percent, fake_fan);
}

nvml_return nvmlDeviceGetClockInfo(nvml_device device, int clock, unsigned int* mhz) {
  // The graphics and SM clocks both give the same scripted SM clock reading.
  if (clock == nvml::clock_graphics || clock == nvml::clock_sm)
    return reading(device, mhz, &fake_gpu::sm_clock_mhz, fake_sm_clock);
  if (clock == nvml::clock_mem)
    return reading(device, mhz, &fake_gpu::memory_clock_mhz, fake_memory_clock);
  return invalid_argument;
}

}  // extern "C"
