// CPU package power: RAPL through powercap, the energy registers, hwmon power, and a load estimate.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/host_files.h"
#include "monitor/sensor_files.h"
#include "monitor/sensors.h"

namespace {

constexpr uint32_t msr_power_unit = 0x606;
constexpr uint32_t msr_amd_power_unit = 0xC0010299;
constexpr uint32_t msr_package_energy = 0x611;
constexpr uint32_t msr_amd_package_energy = 0xC001029B;

void default_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

std::atomic<sensor_pause_fn> pause_fn{default_pause};
std::atomic<msr_read_fn> msr_reader{read_msr_device};

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool contains_any_case(std::string text, const char* word) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text.find(word) != std::string::npos;
}

bool read_msr(uint32_t reg, uint64_t* value) { return msr_reader.load()(0, reg, value); }

}  // namespace

void set_sensor_pause(sensor_pause_fn pause) { pause_fn.store(pause ? pause : default_pause); }
void set_msr_reader(msr_read_fn reader) { msr_reader.store(reader ? reader : read_msr_device); }

bool read_msr_device(int cpu, uint32_t reg, uint64_t* value) {
  char path[64];
  snprintf(path, sizeof path, "/dev/cpu/%d/msr", cpu);
  int fd = open(host_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint64_t v = 0;
  ssize_t n = pread(fd, &v, sizeof v, static_cast<off_t>(reg));
  close(fd);
  if (n != static_cast<ssize_t>(sizeof v)) return false;
  *value = v;
  return true;
}

double powercap_watts(uint64_t first_uj, uint64_t second_uj, double elapsed_s) {
  if (elapsed_s <= 0) return 0;
  uint64_t diff = second_uj > first_uj ? second_uj - first_uj : (UINT64_MAX - first_uj) + second_uj;
  return static_cast<double>(diff) / 1e6 / elapsed_s;
}

double msr_watts(uint64_t first, uint64_t second, unsigned energy_unit_bits, double elapsed_s) {
  if (elapsed_s <= 0) return 0;
  uint32_t diff = static_cast<uint32_t>(second) - static_cast<uint32_t>(first);
  double joules_per_count = 1.0 / static_cast<double>(1ull << (energy_unit_bits & 31));
  return diff * joules_per_count / elapsed_s;
}

double read_powercap_power() {
  for (const std::string& zone : list_host_dir("/sys/class/powercap")) {
    std::string base = "/sys/class/powercap/" + zone;
    std::string name;
    if (!read_first_line(base + "/name", name)) continue;
    if (!contains_any_case(name, "package") && !contains_any_case(name, "pkg") &&
        !contains_any_case(name, "cpu"))
      continue;
    uint64_t first = 0, second = 0;
    if (!read_unsigned_decimal(base + "/energy_uj", first)) continue;
    double t0 = monotonic_seconds();
    pause_fn.load()();
    if (!read_unsigned_decimal(base + "/energy_uj", second)) continue;
    double t1 = monotonic_seconds();
    // An unchanged counter carries no reading (the wrap rule would turn it into ~2^64 uJ).
    if (second == first) return -1;
    uint64_t range = 0;
    if (second < first && read_unsigned_decimal(base + "/max_energy_range_uj", range) &&
        range > first) {
      // The counter wraps at its own range, not at 2^64.
      double watts = static_cast<double>((range - first) + second) / 1e6 / (t1 - t0);
      return watts > 0 ? watts : -1;
    }
    double watts = powercap_watts(first, second, t1 - t0);
    return watts > 0 ? watts : -1;
  }
  return -1;
}

double read_msr_power() {
  uint64_t unit = 0;
  // AMD keeps the same unit layout in its own register when the Intel one is absent.
  if (!read_msr(msr_power_unit, &unit) && !read_msr(msr_amd_power_unit, &unit)) return -1;
  unsigned energy_bits = static_cast<unsigned>((unit >> 8) & 0x1F);
  uint32_t counter = msr_package_energy;
  uint64_t first = 0, second = 0;
  if (!read_msr(counter, &first)) {
    counter = msr_amd_package_energy;
    if (!read_msr(counter, &first)) return -1;
  }
  double t0 = monotonic_seconds();
  pause_fn.load()();
  if (!read_msr(counter, &second)) return -1;
  double t1 = monotonic_seconds();
  double watts = msr_watts(first, second, energy_bits, t1 - t0);
  return watts > 0 ? watts : -1;
}

double read_hwmon_power() {
  for (const std::string& entry : list_host_dir("/sys/class/hwmon")) {
    std::string name;
    if (!read_first_line("/sys/class/hwmon/" + entry + "/name", name)) continue;
    if (name.find("k10temp") == std::string::npos && name.find("zenpower") == std::string::npos)
      continue;
    uint64_t microwatts = 0;
    if (!read_unsigned_decimal("/sys/class/hwmon/" + entry + "/power1_input", microwatts)) continue;
    return microwatts > 0 ? static_cast<double>(microwatts) / 1e6 : -1;
  }
  return -1;
}

double load_percent(cpu_load_history& history, uint64_t busy, uint64_t total) {
  double load;
  if (!history.have_previous) {
    load = total > 0 ? static_cast<double>(busy) / static_cast<double>(total) * 100.0 : 0;
  } else if (total > history.total) {
    double busy_delta = busy >= history.busy ? static_cast<double>(busy - history.busy) : 0;
    load = busy_delta / static_cast<double>(total - history.total) * 100.0;
  } else {
    load = history.last_load;  // no tick passed since the last sample: nothing new to say
  }
  load = load < 0 ? 0 : (load > 100 ? 100 : load);
  history.have_previous = true;
  history.busy = busy;
  history.total = total;
  history.last_load = load;
  return load;
}

double estimate_power_from_load(cpu_load_history& history) {
  std::string line;
  if (!read_first_line("/proc/stat", line)) return -1;
  long long f[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int n = sscanf(line.c_str(), "cpu  %lld %lld %lld %lld %lld %lld %lld %lld", &f[0], &f[1], &f[2],
                 &f[3], &f[4], &f[5], &f[6], &f[7]);
  if (n < 4) return -1;
  for (long long& v : f)
    if (v < 0) v = 0;
  uint64_t busy = static_cast<uint64_t>(f[0] + f[1] + f[2] + f[5] + f[6] + f[7]);
  uint64_t total = busy + static_cast<uint64_t>(f[3] + f[4]);
  double watts = load_percent(history, busy, total) * 65.0 / 100.0;
  return watts > 0 ? watts : -1;
}

double read_cpu_power(cpu_load_history& history) {
  double watts = read_powercap_power();
  if (watts > 0) return watts;
  watts = read_msr_power();
  if (watts > 0) return watts;
  watts = read_hwmon_power();
  if (watts > 0) return watts;
  return estimate_power_from_load(history);
}
