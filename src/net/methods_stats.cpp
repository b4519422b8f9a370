// The statistics object a pool may ask for with "client.get_stats" (only when the user allows it).
#include <cpuid.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/host_files.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "net/session.h"
#include "net/share_result.h"

namespace {

// The value after "key<spaces>:" on the first line that starts with key.
std::string cpuinfo_value(const std::string& cpuinfo, const char* key) {
  size_t at = 0;
  while ((at = cpuinfo.find(key, at)) != std::string::npos) {
    if (at == 0 || cpuinfo[at - 1] == '\n') {
      size_t colon = cpuinfo.find(':', at);
      size_t eol = cpuinfo.find('\n', at);
      std::string name = cpuinfo.substr(at, colon - at);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      if (colon != std::string::npos && colon < eol && name == key) {
        size_t start = cpuinfo.find_first_not_of(" \t", colon + 1);
        if (start == std::string::npos || start > eol) return "";
        return cpuinfo.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
      }
    }
    at++;
  }
  return "";
}

std::string cpu_arch_text() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return "";
  unsigned ebx7 = 0, a7, c7, d7;
  if (!__get_cpuid_count(7, 0, &a7, &ebx7, &c7, &d7)) ebx7 = 0;
  std::string arch;
  if (ecx & ((1u << 27) | (1u << 28))) arch = (ebx7 & (1u << 5)) ? "AVX2" : "AVX";
  else if (ecx & (1u << 12)) arch = "FMA3";
  else if (ecx & (1u << 11)) arch = "XOP";
  else if (ecx & (1u << 20)) arch = "SSE42";
  else if (edx & (1u << 26)) arch = "SSE2";
  else if (edx & (1u << 25)) arch = "SSE";
  if (ecx & (1u << 25)) arch += " NI";
  return arch;
}

std::string compiler_text() {
#if defined(__clang__)
  std::string text = "clang " __clang_version__;
#elif defined(__GNUC__)
  std::string text = "gcc " __VERSION__;
#else
  std::string text = "unknown compiler";
#endif
  return text.substr(0, 31);
}

}  // namespace

json_t* stratum_stats_object() {
  std::string cpuinfo;
  read_host_file("/proc/cpuinfo", cpuinfo);
  std::string model = cpuinfo_value(cpuinfo, "model name");
  size_t at = model.find(" @ ");
  std::string device = at == std::string::npos ? model : model.substr(0, at);
  int freq = 0;
  if (at != std::string::npos) {
    std::string freq_text = model.substr(at + 3);
    double value = atof(freq_text.c_str());
    if (freq_text.find("GHz") != std::string::npos) value *= 1000;
    freq = static_cast<int>(value);
    log_printf(LOG_NOTICE, "sharing CPU stats with freq %s", freq_text.c_str());
  }
  unsigned family = strtoul(cpuinfo_value(cpuinfo, "cpu family").c_str(), nullptr, 10);
  unsigned model_number = strtoul(cpuinfo_value(cpuinfo, "model").c_str(), nullptr, 10);
  unsigned stepping = strtoul(cpuinfo_value(cpuinfo, "stepping").c_str(), nullptr, 10);
  char vendorid[64] = "";
  if (family && model_number && stepping)
    snprintf(vendorid, sizeof(vendorid), "%x:%02x%02x:%d", family, model_number, stepping, cpu_count);

  json_t* stats = json_object();
  json_object_set_new(stats, "algo", json_string(stratum_algo_name()));
  json_object_set_new(stats, "type", json_string("cpu"));
  json_object_set_new(stats, "device", json_string(device.c_str()));
  json_object_set_new(stats, "vendorid", json_string(vendorid));
  json_object_set_new(stats, "arch", json_string(cpu_arch_text().c_str()));
  json_object_set_new(stats, "freq", json_integer(freq));
  json_object_set_new(stats, "memf", json_integer(0));
  json_object_set_new(stats, "power", json_integer(0));
  json_object_set_new(stats, "khashes", json_real(static_cast<double>(total_hashrate.load()) / 1000.0));
  json_object_set_new(stats, "intensity", json_real(settings.cpu_priority));
  json_object_set_new(stats, "throughput", json_integer(thread_count));
  json_object_set_new(stats, "client", json_string(stratum_user_agent));
  json_object_set_new(stats, "os", json_string("linux"));
  json_object_set_new(stats, "driver", json_string(compiler_text().c_str()));
  return stats;
}
