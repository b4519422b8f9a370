// GPU identity beyond CUDA: the short display name, the PCI bus-id match between CUDA and NVML,
// and the NVML handle and index of a CUDA device.
#pragma once

#include <string>
#include <string_view>

#include "gpu/gpu_ctx.h"

// Longest short name kept (the record holds at most 127 characters).
constexpr size_t gpu_short_name_max = 127;

// The marketing name without its vendor and family prefixes: "NVIDIA GeForce RTX 3080" -> "3080".
// Prefixes are removed case-insensitively, each with the whitespace after it, from the first of the
// list again after every removal, until none matches.
std::string gpu_short_name(std::string_view name);

// Whether a CUDA and an NVML PCI bus id name the same device: their last 12 characters are equal
// (a string of 12 characters or fewer is compared whole), ignoring the case of hex digits. The two
// libraries print the PCI domain with different widths.
bool gpu_pci_bus_ids_match(std::string_view cuda_bus_id, std::string_view nvml_bus_id);

// Loads and initialises NVML once per process; false when it is not usable (names stay empty).
bool gpu_nvml_ready();

// The NVML index of the device with the same PCI bus id as CUDA device cuda_index, or -1. Needs
// the CUDA driver initialised.
int gpu_nvml_index(int cuda_index);

// Fills ctx.nvml_handle and ctx.short_name for ctx.device from the CUDA PCI bus id; both stay
// empty when NVML cannot map the device.
void gpu_resolve_nvml_identity(gpu_ctx& ctx);
