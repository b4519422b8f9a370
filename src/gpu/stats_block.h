// The texts of the GPU status block: one line per GPU, the GPU totals line, and in mixed CPU and
// GPU mining the CPU line and the combined totals line. Pure functions of the values they show.
#pragma once

#include <cstdint>
#include <string>

// A rate in H/s brought to 0..999.99 with its unit prefix ("", "K", "M", "G" or "T").
struct gpu_scaled_rate {
  double value = 0;
  const char* unit = "";
};
gpu_scaled_rate gpu_scale_rate(double hashes_per_second);

// kH/s from a record's rate and its unit code (0 kH/s, 1 MH/s, 2 H/s).
double gpu_rate_in_khs(double rate, int unit_code);
// kH/s per watt; 0 when the power is 0.1 W or less.
double gpu_khs_per_watt(double khs, double power_w);

// The invalid-share texts: empty without CPU validation (nothing is ever found invalid then).
std::string gpu_invalid_text(uint64_t valid, uint64_t invalid, bool validating);
std::string gpu_total_invalid_text(uint64_t valid, uint64_t invalid, bool validating);
// " (still learning)" while the window is not full, " (mature)" after, with their colours.
const char* gpu_maturity_text(bool mature);

struct gpu_line_values {
  int device = 0;    // CUDA device index
  std::string name;  // short display name
  uint64_t valid = 0, invalid = 0;
  double khs = 0;
  double power_w = 0;
  int temperature_c = 0, fan_percent = 0, core_mhz = 0, memory_mhz = 0;
  bool mature = false;
};
std::string gpu_status_line(const gpu_line_values& v, bool validating);

struct gpu_totals_values {
  double gpu_khs = 0;
  double power_w = 0;
  uint64_t valid = 0, invalid = 0;
  uint64_t fee_shares = 0;
  bool mature = false;
};
// GPU user shares: the valid solutions less the fee's shares, not below 0.
uint64_t gpu_user_shares(uint64_t valid, uint64_t fee_shares);
// "[ALL GPUS]" (GPU mining only).
std::string gpu_totals_line(const gpu_totals_values& v, bool validating);

struct gpu_cpu_values {
  double mhz = 0, temperature_c = 0, power_w = 0;  // from the CPU sensors; not positive: unknown
  double hashes_per_second = 0;
  uint64_t accepted = 0;  // every accepted share; the CPU's are those the GPUs did not find
};
std::string gpu_cpu_line(const gpu_cpu_values& cpu, const gpu_totals_values& gpus);
// "[Total Hashrate]" (mixed mining): GPU and CPU rates, their sum, the power with the CPU's added.
std::string gpu_mixed_totals_line(const gpu_totals_values& gpus, const gpu_cpu_values& cpu,
                                  bool validating);
