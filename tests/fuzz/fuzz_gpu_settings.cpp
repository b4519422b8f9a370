// The GPU engine's readers of outside text: the VEK_ tuning variables, the device names and PCI
// bus ids the driver and NVML report, and the smoke child's hidden arguments.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gpu/device_names.h"
#include "gpu/kernel_cache.h"
#include "gpu/overrides.h"
#include "gpu/smoke.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

namespace {
std::string value;
const char* lookup(const char* name) {
  // Every variable, per-GPU or not, reads the input.
  return name[0] == 'V' ? value.c_str() : nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in(data, size);
  const int capability = in.byte() % 130;
  value = in.rest();
  const std::string text = value.substr(0, value.find('\0'));

  const gpu_overrides o = gpu_read_overrides(in.byte() % 64, lookup);
  if (!o.manual) FUZZ_CHECK(o.threads_per_block <= 0 && o.blocks <= 0 && !o.force_hashes && !o.shared);
  if (o.force_hashes) FUZZ_CHECK(o.hashes != 0);
  FUZZ_CHECK(o.shared_bytes >= 0);
  if (o.shared_bytes > 0) FUZZ_CHECK(o.shared);

  const int carveout = gpu_carveout(capability, text.c_str());
  FUZZ_CHECK(carveout == 0 || carveout == 25 || carveout == 50 || carveout == 75 || carveout == 100);
  const int preference = gpu_cache_preference(capability, text.c_str());
  FUZZ_CHECK(preference >= 1 && preference <= 3);

  const std::string shortened = gpu_short_name(text);
  FUZZ_CHECK(shortened.size() <= gpu_short_name_max);
  FUZZ_CHECK(gpu_pci_bus_ids_match(text, text) == !text.empty());

  // The text split at spaces as an argument vector after the program name.
  std::vector<std::string> words{"vek_gpu"};
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find(' ', start), text.size());
    words.push_back(text.substr(start, end - start));
    start = end + 1;
    if (words.size() > 8) break;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  gpu_smoke_child_requested(static_cast<int>(words.size()), argv.data());
  return 0;
}
