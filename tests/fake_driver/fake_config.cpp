// Strict parsing of the fake machine's description: every byte of the environment is checked and
// bounded, and any fault refuses the whole text (the driver then fails cuInit / nvmlInit).
#include "fake_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// Decimal digits only (no sign, no spaces), within [low, high].
bool parse_decimal(std::string_view text, uint64_t low, uint64_t high, uint64_t* value) {
  if (text.empty() || text.size() > 12) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  if (result < low || result > high) return false;
  *value = result;
  return true;
}

bool parse_unsigned(std::string_view text, uint64_t low, uint64_t high, unsigned* value) {
  uint64_t wide = 0;
  if (!parse_decimal(text, low, high, &wide)) return false;
  *value = static_cast<unsigned>(wide);
  return true;
}

// A reading: a number in range, or "-" for a device that does not report it.
bool parse_one_reading(std::string_view text, uint64_t high, std::optional<unsigned>* reading) {
  if (text == "-") {
    reading->reset();
    return true;
  }
  unsigned value = 0;
  if (!parse_unsigned(text, 0, high, &value)) return false;
  *reading = value;
  return true;
}

std::optional<unsigned>* reading_field(fake_gpu* gpu, fake_reading kind) {
  switch (kind) {
    case fake_temperature: return &gpu->temperature_c;
    case fake_power: return &gpu->power_mw;
    case fake_fan: return &gpu->fan_percent;
    case fake_sm_clock: return &gpu->sm_clock_mhz;
    default: return &gpu->memory_clock_mhz;
  }
}

// A fixed reading, or a script of up to fake_max_reading_steps readings separated by '/'.
bool parse_reading(std::string_view text, uint64_t high, fake_gpu* gpu, fake_reading kind) {
  std::optional<unsigned>* reading = reading_field(gpu, kind);
  std::vector<std::optional<unsigned>>& steps = gpu->reading_steps[kind];
  steps.clear();
  if (text.find('/') == std::string_view::npos) return parse_one_reading(text, high, reading);
  while (true) {
    size_t slash = text.find('/');
    if (steps.size() == fake_max_reading_steps) return false;
    steps.emplace_back();
    if (!parse_one_reading(text.substr(0, slash), high, &steps.back())) return false;
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  *reading = steps.front();
  return true;
}

bool parse_hex(std::string_view text, size_t digits, unsigned* value) {
  if (text.size() != digits) return false;
  unsigned result = 0;
  for (char c : text) {
    int nibble = c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : -1;
    if (nibble < 0) return false;
    result = result * 16 + static_cast<unsigned>(nibble);
  }
  *value = result;
  return true;
}

bool parse_capability(std::string_view text, fake_gpu* gpu) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  unsigned major = 0, minor = 0;
  if (!parse_unsigned(text.substr(0, dot), 1, 15, &major) || dot > 2) return false;
  if (!parse_unsigned(text.substr(dot + 1), 0, 9, &minor) || text.size() - dot - 1 != 1)
    return false;
  gpu->cc_major = static_cast<int>(major);
  gpu->cc_minor = static_cast<int>(minor);
  return true;
}

bool valid_name(std::string_view text) {
  if (text.empty() || text.size() > fake_max_name_length) return false;
  for (char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// One fault token: "name" or "name@N".
bool parse_fault(std::string_view token, fake_faults* faults) {
  size_t at = token.find('@');
  std::string_view name = token.substr(0, at);
  uint32_t count = 1;
  if (at != std::string_view::npos) {
    unsigned parsed = 0;
    if (!parse_unsigned(token.substr(at + 1), 1, 1000000000, &parsed)) return false;
    count = parsed;
  }
  const bool counted = at != std::string_view::npos;
  auto set_flag = [&](bool* flag) {
    if (counted || *flag) return false;
    *flag = true;
    return true;
  };
  auto set_count = [&](uint32_t* field) {
    if (*field != 0) return false;
    *field = count;
    return true;
  };
  if (name == "smoke_hang") return set_flag(&faults->smoke_hang);
  if (name == "smoke_wrong") return set_flag(&faults->smoke_wrong);
  if (name == "no_nvml") return set_flag(&faults->no_nvml);
  if (name == "launch_fail") return set_count(&faults->launch_fail_from);
  if (name == "exec_fail") return set_count(&faults->exec_fail_at);
  if (name == "oom") return set_count(&faults->oom_from);
  if (name == "bad_digest") return set_count(&faults->bad_digest_every);
  return false;
}

bool parse_faults(std::string_view text, fake_faults* faults) {
  if (text.empty()) return false;
  while (true) {
    size_t comma = text.find(',');
    if (!parse_fault(text.substr(0, comma), faults)) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

bool apply_field(std::string_view key, std::string_view value, fake_gpu* gpu) {
  if (key == "name") {
    if (!valid_name(value)) return false;
    gpu->name = std::string(value);
    return true;
  }
  if (key == "cc") return parse_capability(value, gpu);
  if (key == "sms") return parse_unsigned(value, 1, 1024, &gpu->sms);
  if (key == "mem") return parse_decimal(value, 1, 1048576, &gpu->memory_mib);
  if (key == "fp64") return parse_unsigned(value, 1, 128, &gpu->fp64_ratio);
  if (key == "bus")
    return fake_parse_bus_id(value, &gpu->pci_domain, &gpu->pci_bus, &gpu->pci_device,
                             &gpu->pci_function);
  if (key == "temp") return parse_reading(value, 150, gpu, fake_temperature);
  if (key == "power") return parse_reading(value, 2000000, gpu, fake_power);
  if (key == "fan") return parse_reading(value, 100, gpu, fake_fan);
  if (key == "sm_clock") return parse_reading(value, 5000, gpu, fake_sm_clock);
  if (key == "mem_clock") return parse_reading(value, 50000, gpu, fake_memory_clock);
  if (key == "wave_us") return parse_unsigned(value, 0, 1000000, &gpu->wave_us);
  if (key == "fault") return parse_faults(value, &gpu->faults);
  if (std::optional<bool> timing = fake_timing_field(key, value, &gpu->timing)) return *timing;
  return false;
}

// One device record: "default" or "key=value;key=value...".
bool parse_record(std::string_view record, fake_gpu* gpu, std::string* error) {
  if (record == "default") return true;
  if (record.empty()) return fail(error, "empty record (write 'default' for a default device)");
  std::vector<std::string_view> seen;
  while (true) {
    size_t end = record.find(';');
    std::string_view field = record.substr(0, end);
    size_t equals = field.find('=');
    if (equals == std::string_view::npos || equals == 0)
      return fail(error, "field '" + std::string(field) + "' is not key=value");
    std::string_view key = field.substr(0, equals);
    for (std::string_view other : seen)
      if (other == key) return fail(error, "key '" + std::string(key) + "' given twice");
    seen.push_back(key);
    if (!apply_field(key, field.substr(equals + 1), gpu))
      return fail(error, "bad field '" + std::string(field) + "'");
    if (end == std::string_view::npos) return true;
    record.remove_prefix(end + 1);
  }
}

bool same_bus(const fake_gpu& a, const fake_gpu& b) {
  return a.pci_domain == b.pci_domain && a.pci_bus == b.pci_bus && a.pci_device == b.pci_device &&
         a.pci_function == b.pci_function;
}

fake_gpu default_gpu(size_t index) {
  fake_gpu gpu;
  gpu.pci_bus = static_cast<unsigned>(index + 1);
  return gpu;
}

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

bool fake_parse_gpus(std::string_view text, std::vector<fake_gpu>* gpus, std::string* error) {
  gpus->clear();
  if (text.size() > fake_max_environment_text) return fail(error, "text too long");
  if (text.empty()) return true;
  uint64_t count = 0;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    if (!parse_decimal(text, 0, fake_max_gpus, &count))
      return fail(error, "device count must be 0 to " + std::to_string(fake_max_gpus));
    for (size_t i = 0; i < count; i++) gpus->push_back(default_gpu(i));
    return true;
  }
  // "N:fields": N devices described by one record, each on its own bus.
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      text.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos) {
    if (!parse_decimal(text.substr(0, colon), 1, fake_max_gpus, &count))
      return fail(error, "device count must be 1 to " + std::to_string(fake_max_gpus));
    const std::string_view record = text.substr(colon + 1);
    if (record.find('|') != std::string_view::npos)
      return fail(error, "a counted record is one record");
    for (size_t i = 0; i < count; i++) {
      fake_gpu gpu = default_gpu(i);
      std::string reason;
      if (!parse_record(record, &gpu, &reason)) return fail(error, "counted record: " + reason);
      if (i > 0 && same_bus((*gpus)[0], gpu))
        return fail(error, "counted record: a bus id fits one device only");
      gpus->push_back(std::move(gpu));
    }
    return true;
  }
  while (true) {
    if (gpus->size() == fake_max_gpus)
      return fail(error, "more than " + std::to_string(fake_max_gpus) + " devices");
    size_t end = text.find('|');
    fake_gpu gpu = default_gpu(gpus->size());
    std::string reason;
    if (!parse_record(text.substr(0, end), &gpu, &reason))
      return fail(error, "device " + std::to_string(gpus->size()) + ": " + reason);
    for (size_t i = 0; i < gpus->size(); i++)
      if (same_bus((*gpus)[i], gpu))
        return fail(error, "device " + std::to_string(gpus->size()) + ": bus id of device " +
                               std::to_string(i));
    gpus->push_back(std::move(gpu));
    if (end == std::string_view::npos) return true;
    text.remove_prefix(end + 1);
  }
}

bool fake_parse_nvml_order(std::string_view text, const std::vector<fake_gpu>& gpus,
                           std::vector<int>* order, std::string* error) {
  order->clear();
  if (text.size() > fake_max_environment_text) return fail(error, "text too long");
  std::vector<int> all;
  if (text.empty()) {
    for (size_t i = 0; i < gpus.size(); i++) all.push_back(static_cast<int>(i));
  } else {
    std::vector<bool> used(gpus.size(), false);
    while (true) {
      size_t comma = text.find(',');
      unsigned index = 0;
      if (gpus.empty() || !parse_unsigned(text.substr(0, comma), 0, gpus.size() - 1, &index) ||
          used[index])
        return fail(error, "not a list of distinct device indices");
      used[index] = true;
      all.push_back(static_cast<int>(index));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
    if (all.size() != gpus.size()) return fail(error, "must name every device once");
  }
  for (int index : all)
    if (!gpus[static_cast<size_t>(index)].faults.no_nvml) order->push_back(index);
  return true;
}

bool fake_machine_from_environment(fake_machine* machine, std::string* error) {
  *machine = fake_machine{};
  std::string reason;
  if (!fake_parse_gpus(environment("VEK_FAKE_GPUS"), &machine->gpus, &reason))
    return fail(error, "VEK_FAKE_GPUS: " + reason);
  if (!fake_parse_nvml_order(environment("VEK_FAKE_NVML_ORDER"), machine->gpus,
                             &machine->nvml_order, &reason))
    return fail(error, "VEK_FAKE_NVML_ORDER: " + reason);
  std::string_view threads = environment("VEK_FAKE_GPU_THREADS");
  if (!threads.empty() &&
      !parse_unsigned(threads, 1, fake_max_worker_threads, &machine->worker_threads))
    return fail(error,
                "VEK_FAKE_GPU_THREADS: must be 1 to " + std::to_string(fake_max_worker_threads));
  std::string_view init = environment("VEK_FAKE_CUINIT_ERROR");
  unsigned code = 0;
  if (!init.empty() && !parse_unsigned(init, 1, 999, &code))
    return fail(error, "VEK_FAKE_CUINIT_ERROR: must be a CUDA error code, 1 to 999");
  machine->cuinit_error = static_cast<int>(code);
  return true;
}

std::string fake_cuda_bus_id(const fake_gpu& gpu) {
  char text[32];
  std::snprintf(text, sizeof text, "%04X:%02X:%02X.%X", gpu.pci_domain, gpu.pci_bus, gpu.pci_device,
                gpu.pci_function);
  return text;
}

std::string fake_nvml_bus_id(const fake_gpu& gpu) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%02X:%02X.%X", gpu.pci_domain, gpu.pci_bus, gpu.pci_device,
                gpu.pci_function);
  return text;
}

bool fake_parse_bus_id(std::string_view text, unsigned* domain, unsigned* bus, unsigned* device,
                       unsigned* function) {
  unsigned parsed_domain = 0;
  size_t first = text.find(':');
  if (first == std::string_view::npos) return false;
  if (text.find(':', first + 1) != std::string_view::npos) {
    std::string_view domain_text = text.substr(0, first);
    if (!parse_hex(domain_text, domain_text.size() == 8 ? 8 : 4, &parsed_domain) ||
        parsed_domain > 0xffff)
      return false;
    text.remove_prefix(first + 1);
  }
  // "bus:device.function" remains: 2, 2 and 1 hex digits.
  if (text.size() != 7 || text[2] != ':' || text[5] != '.') return false;
  unsigned parsed_bus = 0, parsed_device = 0, parsed_function = 0;
  if (!parse_hex(text.substr(0, 2), 2, &parsed_bus) ||
      !parse_hex(text.substr(3, 2), 2, &parsed_device) ||
      !parse_hex(text.substr(6, 1), 1, &parsed_function) || parsed_device > 0x1f ||
      parsed_function > 7)
    return false;
  *domain = parsed_domain;
  *bus = parsed_bus;
  *device = parsed_device;
  *function = parsed_function;
  return true;
}
