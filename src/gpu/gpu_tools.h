// Clock locks, persistence mode, core offsets and fan speeds, set through NVIDIA's tools
// (nvidia-smi, nvtool, nvidia-settings) as --gpu-oc and --gpu-fan ask.
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"

// Whether nvtool and nvctl answer "--help" with status 0 (probed for every GPU during
// preparation; the last probe counts). nvctl is only probed.
void gpu_tools_probe();
bool gpu_nvtool_present();

// The command lines, as argument vectors. nvml is the NVML index of the device; privileged
// commands go through tool_privileged (sudo -n when not root).
std::vector<std::string> gpu_persistence_command(int nvml, bool as_root);
std::vector<std::string> gpu_core_lock_command(int nvml, int mhz, bool nvtool, bool as_root);
std::vector<std::string> gpu_memory_lock_command(int nvml, int mhz, bool nvtool, bool as_root);
std::vector<std::string> gpu_nvtool_offset_command(int nvml, int offset);
std::vector<std::string> gpu_settings_offset_command(int list_position, int offset);
std::vector<std::string> gpu_settings_fan_command(int fan, int percent);

// nvidia-settings output as the log shows it: the text up to 4094 characters, and the lines
// containing marker (each with its newline) up to 1022 characters.
struct settings_output {
  std::string text;
  std::string marked;
};
settings_output gpu_settings_output(const std::string& output, const std::string& marker);

// Persistence mode and the clock locks and offset of one GPU (its --gpu-oc record, by CUDA device
// index), when the record is enabled with a positive core or memory clock. x_usable: an X display
// answers nvidia-settings, the only way to an offset without nvtool.
void gpu_apply_clocks(int cuda_index, int list_position, const gpu_clock_record& record,
                      bool x_usable);

// Every --gpu-fan speed above 0, fan index i set through nvidia-settings.
void gpu_apply_fans(const gpu_clock_record (&records)[max_gpu_clock_records]);
