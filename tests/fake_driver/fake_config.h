// The fake GPUs of the test driver: device records read from VEK_FAKE_GPUS (and friends), shared by
// the fake libcuda.so.1 and libnvidia-ml.so.1 so both libraries see the same machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_launch_timing.h"

constexpr int fake_max_gpus = 16;
constexpr size_t fake_max_name_length = 95;  // NVML's name buffer is 96 bytes
constexpr size_t fake_max_environment_text = 8192;
constexpr unsigned fake_max_worker_threads = 64;
constexpr size_t fake_max_reading_steps = 64;

// The NVML readings a record can script.
enum fake_reading {
  fake_temperature,
  fake_power,
  fake_fan,
  fake_sm_clock,
  fake_memory_clock,
  fake_reading_count
};

// Faults injected into one device. Counts start at 1 and are per process (a forked child counts
// its own launches and allocations).
struct fake_faults {
  bool smoke_hang = false;        // smoke-kernel launches never complete
  bool smoke_wrong = false;       // the smoke kernel leaves its counter one above its own value
  bool no_nvml = false;           // NVML does not list the device
  uint32_t launch_fail_from = 0;  // cuLaunchKernel fails from this launch on (0: never)
  uint32_t exec_fail_at = 0;      // this launch is accepted, then fails while running (0: never)
  uint32_t oom_from = 0;          // cuMemAlloc fails from this allocation on (0: never)
  uint32_t bad_digest_every = 0;  // every Nth reported hit gets a corrupted digest (0: never)
};

struct fake_gpu {
  std::string name = "NVIDIA GeForce RTX 3080";
  int cc_major = 8;
  int cc_minor = 6;
  unsigned sms = 68;
  uint64_t memory_mib = 10240;
  unsigned fp64_ratio = 64;
  unsigned pci_domain = 0;
  unsigned pci_bus = 1;
  unsigned pci_device = 0;
  unsigned pci_function = 0;
  // NVML readings; empty when the device does not report them.
  std::optional<unsigned> temperature_c = 61;
  std::optional<unsigned> power_mw = 215000;
  std::optional<unsigned> fan_percent = 55;
  std::optional<unsigned> sm_clock_mhz = 1800;
  std::optional<unsigned> memory_clock_mhz = 9500;
  // Scripted readings ("temp=60/65/-"): each NVML read of the reading takes the next step, cycling
  // through the list (counted per device and per process); a "-" step is "Not Supported". Empty for
  // a fixed reading, which is the field above (for a script: its first step).
  std::vector<std::optional<unsigned>> reading_steps[fake_reading_count];
  unsigned wave_us = 0;  // modelled time of one wave of blocks (0: launches take their CPU time)
  fake_timing_model timing;  // timing launches' modelled duration (fake_launch_timing.h)
  fake_faults faults;

  int capability() const { return cc_major * 10 + cc_minor; }
};

struct fake_machine {
  std::vector<fake_gpu> gpus;
  std::vector<int> nvml_order;  // NVML index -> CUDA index, devices hidden from NVML left out
  unsigned worker_threads = 1;  // CPU threads per device that run a launch
  int cuinit_error = 0;         // cuInit's forced result (0: none)
};

// Parses the VEK_FAKE_GPUS text: empty, a count, "N:record" (N devices of one description, e.g.
// "1:cc=8.6"), or records separated by '|'. False with a
// reason in *error on any fault; *gpus is then unspecified.
bool fake_parse_gpus(std::string_view text, std::vector<fake_gpu>* gpus, std::string* error);
// Parses VEK_FAKE_NVML_ORDER ("2,0,1": CUDA indices in NVML order; empty: CUDA order) against
// the device list, then drops the devices NVML does not list.
bool fake_parse_nvml_order(std::string_view text, const std::vector<fake_gpu>& gpus,
                           std::vector<int>* order, std::string* error);
// Reads VEK_FAKE_GPUS, VEK_FAKE_NVML_ORDER, VEK_FAKE_GPU_THREADS and VEK_FAKE_CUINIT_ERROR.
bool fake_machine_from_environment(fake_machine* machine, std::string* error);

// PCI bus id texts: CUDA's "0000:01:00.0" (4-digit domain) and NVML's "00000000:01:00.0".
std::string fake_cuda_bus_id(const fake_gpu& gpu);
std::string fake_nvml_bus_id(const fake_gpu& gpu);
// Parses "[domain:]bus:device.function" (hex, 4- or 8-digit domain) into the four numbers.
bool fake_parse_bus_id(std::string_view text, unsigned* domain, unsigned* bus, unsigned* device,
                       unsigned* function);
