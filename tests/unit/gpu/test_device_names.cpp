// Short display names and the CUDA/NVML bus-id match.
#include <gtest/gtest.h>

#include <string>

#include "gpu/device_names.h"

namespace {

TEST(GpuShortName, PrefixesComeOffRepeatedlyIgnoringCase) {
  struct row {
    const char* name;
    const char* short_name;
  };
  const row rows[] = {
      {"NVIDIA GeForce RTX 3080", "3080"},
      {"NVIDIA GeForce GTX 1080 Ti", "1080 Ti"},
      {"NVIDIA RTX A6000", "A6000"},  // NVIDIA, then RTX
      {"Quadro RTX 4000", "4000"},    // QUADRO, then RTX
      {"Tesla V100-SXM2-16GB", "V100-SXM2-16GB"},
      {"NVIDIA Corporation GA102", "GA102"},  // the longer prefix before NVIDIA alone
      {"nvidia geforce rtx 4090", "4090"},
      {"NVIDIA \t GeForce   RTX\t3070", "3070"},  // every blank after a prefix goes
      {"GTX1660 SUPER", "1660 SUPER"},            // no blank needed after a prefix
      {"NVIDIA H100 PCIe", "H100 PCIe"},
      {"A100-SXM4-80GB", "A100-SXM4-80GB"},                      // nothing to remove
      {" NVIDIA GeForce RTX 3080", " NVIDIA GeForce RTX 3080"},  // only a leading prefix counts
      {"NVIDIA", ""},
      {"", ""},
  };
  for (const row& r : rows) EXPECT_EQ(gpu_short_name(r.name), r.short_name) << r.name;
}

TEST(GpuShortName, KeepsAtMost127Characters) {
  const std::string long_name = "NVIDIA " + std::string(300, 'x');
  EXPECT_EQ(gpu_short_name(long_name), std::string(gpu_short_name_max, 'x'));
}

TEST(GpuBusId, LastTwelveCharactersDecide) {
  struct row {
    const char* cuda;
    const char* nvml;
    bool match;
  };
  const row rows[] = {
      {"0000:01:00.0", "00000000:01:00.0", true},  // different domain widths
      {"0000:0a:00.0", "00000000:0A:00.0", true},  // hex digits in either case
      {"0000:01:00.0", "00000000:02:00.0", false},
      {"0001:01:00.0", "00000000:01:00.0", false},  // the domain's last digit is in the twelve
      {"01:00.0", "01:00.0", true},                 // short strings compared whole
      {"01:00.0", "0000:01:00.0", false},
      {"", "", false},  // no id never matches
  };
  for (const row& r : rows)
    EXPECT_EQ(gpu_pci_bus_ids_match(r.cuda, r.nvml), r.match) << r.cuda << " / " << r.nvml;
}

}  // namespace
