// The status block's texts: rate scaling, invalid-share colours, maturity, the GPU and totals
// lines, and the CPU and combined lines of mixed mining.
#include <gtest/gtest.h>

#include "gpu/stats_block.h"

namespace {

TEST(GpuStatusBlock, RatesScaleToTheirUnit) {
  struct row {
    double hashes_per_second;
    double value;
    const char* unit;
  };
  // Each factor of 1000 moves one prefix up: 950000 becomes 950 K, 2.5e9 becomes 2.5 G; below
  // 1000, including 999.99 and 0, the value keeps an empty unit.
  const row rows[] = {
      {500, 500, ""},        // 0.5 kH/s
      {999.99, 999.99, ""},  //
      {1000, 1, "K"},        //
      {950000, 950, "K"},    // 950 kH/s
      {1e6, 1, "M"},         //
      {2.5e9, 2.5, "G"},     //
      {3e12, 3, "T"},        //
      {0, 0, ""},
  };
  for (const row& r : rows) {
    const gpu_scaled_rate s = gpu_scale_rate(r.hashes_per_second);
    EXPECT_DOUBLE_EQ(s.value, r.value) << r.hashes_per_second;
    EXPECT_STREQ(s.unit, r.unit) << r.hashes_per_second;
  }
  // By these cases a second argument of 1 multiplies by 1000, 2 divides by 1000 and 0 leaves the
  // value; a power of 0.1 W gives efficiency 0 rather than 1000, while 100 over 200 W gives 0.5.
  EXPECT_DOUBLE_EQ(gpu_rate_in_khs(2, 1), 2000);
  EXPECT_DOUBLE_EQ(gpu_rate_in_khs(2000, 2), 2);
  EXPECT_DOUBLE_EQ(gpu_rate_in_khs(7, 0), 7);
  EXPECT_DOUBLE_EQ(gpu_khs_per_watt(100, 0.1), 0);
  EXPECT_DOUBLE_EQ(gpu_khs_per_watt(100, 200), 0.5);
}

TEST(GpuStatusBlock, InvalidShareTextsAndTheirColours) {
  struct row {
    uint64_t valid, invalid;
    bool validating;
    const char* gpu;
    const char* total;
  };
  // The percentage is invalid over valid, not over both: 3 of 200 is 1.5% in yellow, 0.5% and 0%
  // are green, and 2% and 5% are red; with no valid shares only the count shows, in red, and no
  // invalids or no validation gives empty text. The GPU form uses one decimal and resets with
  // 22;36, the totals form two decimals and 36.
  const row rows[] = {
      {200, 3, true, " (\033[01;33m3 inv, 1.5%\033[22;36m)",
       " (\033[01;33m3 invalid, 1.50%\033[36m)"},
      {200, 1, true, " (\033[01;32m1 inv, 0.5%\033[22;36m)",
       " (\033[01;32m1 invalid, 0.50%\033[36m)"},
      {100, 0, true, " (\033[01;32m0 inv, 0.0%\033[22;36m)",
       " (\033[01;32m0 invalid, 0.00%\033[36m)"},
      {100, 5, true, " (\033[31m5 inv, 5.0%\033[22;36m)", " (\033[31m5 invalid, 5.00%\033[36m)"},
      {50, 1, true, " (\033[31m1 inv, 2.0%\033[22;36m)", " (\033[31m1 invalid, 2.00%\033[36m)"},
      {0, 2, true, " (\033[31m2 inv\033[22;36m)", " (\033[31m2 invalid\033[36m)"},
      {0, 0, true, "", ""},
      {200, 3, false, "", ""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(gpu_invalid_text(r.valid, r.invalid, r.validating), r.gpu)
        << r.valid << "/" << r.invalid;
    EXPECT_EQ(gpu_total_invalid_text(r.valid, r.invalid, r.validating), r.total)
        << r.valid << "/" << r.invalid;
  }
}

// Three invalid of 200 lands in the yellow band, and mature stays unset, so the line reads still
// learning.
gpu_line_values sample_line() {
  gpu_line_values v;
  v.device = 2;
  v.name = "3080";
  v.valid = 200;
  v.invalid = 3;
  v.khs = 950;
  v.power_w = 150;
  v.temperature_c = 65;
  v.fan_percent = 7;
  v.core_mhz = 1800;
  v.memory_mhz = 9500;
  return v;
}

TEST(GpuStatusBlock, GpuLineShowsEveryReading) {
  // The name is padded to ten columns, the fan to two, and KH/W is 950 / 150 = 6.33.
  EXPECT_EQ(gpu_status_line(sample_line(), true),
            "[GPU 2: 3080      ] Shares: 200  (\033[01;33m3 inv, 1.5%\033[22;36m) | 950.00  KH/s | "
            "P: 150.00 W | "
            "T: 65\u00b0C | F:  7% | CLK: 1800/9500 MHz | KH/W: 6.33\033[33m (still "
            "learning)\033[22;36m");
  // Without NVML every reading is 0, and so is the efficiency.
  gpu_line_values bare;
  bare.name = "";
  // A rate of 0.5 kH/s is shown as 500.00 H/s.
  bare.khs = 0.5;
  bare.mature = true;
  EXPECT_EQ(gpu_status_line(bare, false),
            "[GPU 0:           ] Shares: 0  | 500.00   H/s | P:  0.00 W | T:  0\u00b0C | F:  0% | "
            "CLK: 0/0 MHz | "
            "KH/W: 0.00\033[01;32m (mature)\033[22;36m");
}

TEST(GpuStatusBlock, TotalsLineCountsUserSharesOnly) {
  gpu_totals_values t;
  t.gpu_khs = 1900;
  t.power_w = 300;
  t.valid = 200;
  t.invalid = 3;
  t.fee_shares = 5;
  // User shares are 200 - 5 fee shares = 195, yet the invalid percentage still uses the 200 valid
  // (1.50%); 1900 kH/s shows as 1.90 MH/s and KH/W is 1900 / 300 = 6.33.
  EXPECT_EQ(gpu_totals_line(t, true),
            "\033[01;37m[ALL GPUS] : \033[36m User Shares:   195 found  (\033[01;33m3 invalid, "
            "1.50%\033[36m) | "
            "  1.90  MH/s | P: 300.00 W | KH/W: 6.33\033[33m (still learning)\033[22;36m");
  // The subtraction is clamped, so 3 shares against 5 fee shares give 0 rather than wrapping.
  EXPECT_EQ(gpu_user_shares(3, 5), 0u) << "never below 0";
  EXPECT_EQ(gpu_user_shares(8, 5), 3u);
}

TEST(GpuStatusBlock, MixedLinesAddTheCpu) {
  gpu_totals_values gpus;
  gpus.gpu_khs = 100;
  gpus.power_w = 150;
  gpus.valid = 10;
  gpus.fee_shares = 2;
  gpus.mature = true;
  gpu_cpu_values cpu;
  cpu.hashes_per_second = 2500;
  // The GPUs' user shares are 10 - 2 = 8, so the CPU line shows 12 - 8 = 4.
  cpu.accepted = 12;  // 8 from the GPUs' users: 4 from the CPU
  cpu.mhz = 3600;
  cpu.temperature_c = 55.5;
  cpu.power_w = 50;
  EXPECT_EQ(gpu_cpu_line(cpu, gpus),
            "\033[22;37mCPU: 3600.0 MHz | Shares: 4 | Temp: 55.5\u00b0C | Power: 50.00 W");
  // The total rate is 100 + 2.5 = 102.5 kH/s and power 150 + 50 = 200 W, but KH/W is the GPU rate
  // over the combined power: 100 / 200 = 0.50, not 0.51.
  EXPECT_EQ(gpu_mixed_totals_line(gpus, cpu, true),
            "\033[01;37m[Total Hashrate] :  User Shares: 8 (GPU) 4 (CPU)  (\033[01;32m0 invalid, "
            "0.00%\033[36m) "
            "\033[36m | GPU: 100.00  KH/s | \033[22;37m CPU:   2.50  KH/s \033[36m | \033[38;5;33m "
            "Total: 102.50  KH/s "
            "\033[36m | P: 200.00 W | KH/W: 0.50\033[01;32m (mature)\033[22;36m");
  gpu_cpu_values unknown;
  unknown.accepted = 3;  // fewer than the GPUs' own: none from the CPU
  EXPECT_EQ(gpu_cpu_line(unknown, gpus),
            "\033[22;37mCPU: ??? | Shares: 0 | Temp: ??? | Power: ???");
  // With CPU power unknown the power stays at the GPUs' 150 W, giving 100 / 150 = 0.67.
  EXPECT_NE(gpu_mixed_totals_line(gpus, unknown, true).find("P: 150.00 W | KH/W: 0.67"),
            std::string::npos)
      << "an unknown CPU power adds nothing";
}

}  // namespace
