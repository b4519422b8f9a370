// Texts of the GPU status block.
#include "gpu/stats_block.h"

#include <cstdio>

namespace {

// Thresholds on the invalid percentage: below 1 is bright green, below 2 is yellow, and 2 or more
// is red. For example, 3 invalid against 200 valid is 1.5%, which shows yellow.
const char* share_colour(double percent) {
  if (percent < 1) return "\033[01;32m";
  if (percent < 2) return "\033[01;33m";
  return "\033[31m";
}

template <typename... Args>
std::string text(const char* format, Args... args) {
  // Output longer than the buffer is truncated by snprintf.
  char buffer[768];
  snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

std::string reading_or_unknown(const char* format, double value) {
  return value > 0 ? text(format, value) : std::string("???");
}

// CPU shares are the accepted total minus the GPUs' user shares, floored at 0. For example, 50
// accepted with 30 GPU valid and 5 fee shares gives 50 − 25 = 25.
uint64_t cpu_shares(const gpu_cpu_values& cpu, const gpu_totals_values& gpus) {
  const uint64_t gpu_user = gpu_user_shares(gpus.valid, gpus.fee_shares);
  return cpu.accepted > gpu_user ? cpu.accepted - gpu_user : 0;
}

}  // namespace

// Picks the largest unit that keeps the value at 1 or more. For example, 2,500,000 gives 2.5 "M",
// and exactly 1000 gives 1 "K".
gpu_scaled_rate gpu_scale_rate(double rate) {
  if (rate < 1e3) return {rate, ""};
  if (rate < 1e6) return {rate / 1e3, "K"};
  if (rate < 1e9) return {rate / 1e6, "M"};
  if (rate < 1e12) return {rate / 1e9, "G"};
  return {rate / 1e12, "T"};
}

// Code 1 multiplies by 1000, code 2 divides by 1000, and any other code leaves the rate as it is.
double gpu_rate_in_khs(double rate, int unit_code) {
  if (unit_code == 1) return rate * 1000;
  if (unit_code == 2) return rate / 1000;
  return rate;
}

// Power of 0.1 W or less counts as no reading and yields 0 rather than dividing.
double gpu_khs_per_watt(double khs, double power_w) { return power_w > 0.1 ? khs / power_w : 0; }

// The percentage is invalid over valid, not over all shares: 5 invalid with 100 valid shows 5.0%
// in red. With no valid shares but some invalid, only a red count is shown. The last colour
// restores the line's own colour.
std::string gpu_invalid_text(uint64_t valid, uint64_t invalid, bool validating) {
  if (!validating) return "";
  // The count shown is truncated to unsigned for the %u format.
  const unsigned shown = static_cast<unsigned>(invalid);
  if (valid > 0) {
    const double percent = static_cast<double>(invalid) * 100.0 / static_cast<double>(valid);
    return text(" (%s%u inv, %.1f%%%s)", share_colour(percent), shown, percent, "\033[22;36m");
  }
  if (invalid > 0) return text(" (%s%u inv%s)", "\033[31m", shown, "\033[22;36m");
  return "";
}

// Same rules as gpu_invalid_text, with two decimals, the word "invalid" and plain cyan restored
// afterwards.
std::string gpu_total_invalid_text(uint64_t valid, uint64_t invalid, bool validating) {
  if (!validating) return "";
  const unsigned shown = static_cast<unsigned>(invalid);
  if (valid > 0) {
    const double percent = static_cast<double>(invalid) * 100.0 / static_cast<double>(valid);
    return text(" (%s%u invalid, %.2f%%%s)", share_colour(percent), shown, percent, "\033[36m");
  }
  if (invalid > 0) return text(" (%s%u invalid%s)", "\033[31m", shown, "\033[36m");
  return "";
}

const char* gpu_maturity_text(bool mature) {
  return mature ? "\033[01;32m (mature)\033[22;36m" : "\033[33m (still learning)\033[22;36m";
}

// kH/s times 1000 gives H/s before scaling, so 1234.5 kH/s shows as 1.23 M.
std::string gpu_status_line(const gpu_line_values& v, bool validating) {
  const gpu_scaled_rate rate = gpu_scale_rate(v.khs * 1000);
  return text(
      "[GPU %d: %-10s] Shares: %u %s | %6.2f %2sH/s | P: %5.2f W | T: %2d\u00b0C | F: %2d%% | CLK: "
      "%d/%d MHz | KH/W: %.2f%s",
      v.device, v.name.c_str(), static_cast<unsigned>(v.valid),
      gpu_invalid_text(v.valid, v.invalid, validating).c_str(), rate.value, rate.unit, v.power_w,
      v.temperature_c, v.fan_percent, v.core_mhz, v.memory_mhz, gpu_khs_per_watt(v.khs, v.power_w),
      gpu_maturity_text(v.mature));
}

// Fee shares are taken out of the valid count, floored at 0 so more fee shares than valid ones
// give 0.
uint64_t gpu_user_shares(uint64_t valid, uint64_t fee_shares) {
  return valid > fee_shares ? valid - fee_shares : 0;
}

std::string gpu_totals_line(const gpu_totals_values& v, bool validating) {
  const gpu_scaled_rate rate = gpu_scale_rate(v.gpu_khs * 1000);
  return text(
      "\033[01;37m[ALL GPUS] : \033[36m User Shares: %5llu found %s | %6.2f %2sH/s | P: %5.2f W | "
      "KH/W: %.2f%s",
      static_cast<unsigned long long>(gpu_user_shares(v.valid, v.fee_shares)),
      gpu_total_invalid_text(v.valid, v.invalid, validating).c_str(), rate.value, rate.unit,
      v.power_w, gpu_khs_per_watt(v.gpu_khs, v.power_w), gpu_maturity_text(v.mature));
}

std::string gpu_cpu_line(const gpu_cpu_values& cpu, const gpu_totals_values& gpus) {
  return text("\033[22;37mCPU: %s | Shares: %llu | Temp: %s | Power: %s",
              reading_or_unknown("%.1f MHz", cpu.mhz).c_str(),
              static_cast<unsigned long long>(cpu_shares(cpu, gpus)),
              reading_or_unknown("%.1f\u00b0C", cpu.temperature_c).c_str(),
              reading_or_unknown("%.2f W", cpu.power_w).c_str());
}

// CPU power is added only when it has a positive reading. The total converts CPU H/s to kH/s, adds
// it to the GPU rate and scales the sum. For example, 500 kH/s plus 20000 H/s is 520 kH/s, shown
// as 520.00 K. KH/W divides the GPU rate alone by the combined power.
std::string gpu_mixed_totals_line(const gpu_totals_values& gpus, const gpu_cpu_values& cpu,
                                  bool validating) {
  const double power = cpu.power_w > 0 ? gpus.power_w + cpu.power_w : gpus.power_w;
  const gpu_scaled_rate gpu_rate = gpu_scale_rate(gpus.gpu_khs * 1000);
  const gpu_scaled_rate cpu_rate = gpu_scale_rate(cpu.hashes_per_second);
  const gpu_scaled_rate total =
      gpu_scale_rate((gpus.gpu_khs + cpu.hashes_per_second / 1000) * 1000);
  return text(
      "\033[01;37m[Total Hashrate] :  User Shares: %llu (GPU) %llu (CPU) %s \033[36m | GPU: %6.2f "
      "%2sH/s | "
      "\033[22;37m CPU: %6.2f %2sH/s \033[36m | \033[38;5;33m Total: %6.2f %2sH/s \033[36m | P: "
      "%5.2f W | "
      "KH/W: %.2f%s",
      static_cast<unsigned long long>(gpu_user_shares(gpus.valid, gpus.fee_shares)),
      static_cast<unsigned long long>(cpu_shares(cpu, gpus)),
      gpu_total_invalid_text(gpus.valid, gpus.invalid, validating).c_str(), gpu_rate.value,
      gpu_rate.unit, cpu_rate.value, cpu_rate.unit, total.value, total.unit, power,
      gpu_khs_per_watt(gpus.gpu_khs, power), gpu_maturity_text(gpus.mature));
}
