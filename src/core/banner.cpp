// Program identity and the start-up banner.
#include "core/banner.h"

#include <cstdio>
#include <cstring>

#include "core/settings.h"

program_identity identity_from_program_name(const char* argv0) {
  program_identity identity;
  if (argv0 == nullptr) return identity;
  const char* slash = strrchr(argv0, '/');
  const char* name = slash ? slash + 1 : argv0;
  identity.xpu_mode = strncmp(name, "vek_xpu", 7) == 0;
  identity.gpu_mode = identity.xpu_mode || strncmp(name, "vek_gpu", 7) == 0;
  return identity;
}

void apply_program_identity(const char* argv0) {
  const program_identity identity = identity_from_program_name(argv0);
  settings.gpu_mode = identity.gpu_mode;
  settings.xpu_mode = identity.xpu_mode;
  if (!identity.gpu_mode) return;
  settings.fee_switch_mode = true;
  settings.api_port = 4049;
  for (gpu_clock_record& record : settings.gpu_clocks) {
    record.enabled = 0;
    record.core_clock = -1;
    record.mem_clock = -1;
    record.core_offset = -1;
    record.fan_speed = -1;
  }
}

std::string banner_fee_line(bool hoosat_fee, bool xelis_fee) {
  const std::string start = "\033[01;36m              Built for X64 with";
  if (!hoosat_fee && !xelis_fee) return start + "out a DevFee";
  return start + (hoosat_fee ? " a 1.5% DevFee Hoohash" : " no DevFee Hoohash") +
         (xelis_fee ? " / 1.25% DevFee XelisV3" : " / no DevFee XelisV3");
}

void print_banner(bool hoosat_fee, bool xelis_fee) {
  static const char* const cpu_line =
      "\033[01;36m              A Fast AVX2 CPU Miner for Hoohash v110 and XelisV3              ";
  puts("==================_______________==========================");
  puts("\033[01;36m              **vek_gpu\033[01;33m 1.4.13\033[01;36m**");
  if (!settings.gpu_mode) puts(cpu_line);
  if (settings.xpu_mode) puts(cpu_line);
  if (settings.gpu_mode)
    puts("\033[01;36m              A Fast CUDA GPU Miner for Hoohash v110 and XelisV3              ");
  puts(banner_fee_line(hoosat_fee, xelis_fee).c_str());
  puts("\033[0m######################################################################\n");
  puts("\033[0m######################################################################");
  puts("==================_______________==========================");
  fflush(stdout);
}
