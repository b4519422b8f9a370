// Virtual machine detection: CPUID hypervisor bit, then DMI strings, SCSI models and cpuinfo flags.
#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "core/host_files.h"
#include "core/log.h"
#include "core/probe.h"

namespace {
// A rule matches when any of its words occurs in the text, case ignored; result is what
// probe_virtualization returns for it.
struct name_rule {
  std::initializer_list<const char*> words;
  const char* result;
};

// Lowers through unsigned char, since tolower on a negative char value is undefined.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return text;
}

// At most max_bytes of a host file with trailing blanks, tabs, CR and LF removed; false if unreadable.
bool read_trimmed(const char* path, size_t max_bytes, std::string& text) {
  if (!read_host_file(path, text, max_bytes)) return false;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r'))
    text.pop_back();
  return true;
}

// Rules and words are tried in the order given and the first hit wins, so in the product_name list
// kvm and qemu are tested before vmware.
const char* first_match(const std::string& text, std::initializer_list<name_rule> rules) {
  for (const name_rule& rule : rules)
    for (const char* word : rule.words)
      if (contains_ci(text, word)) return rule.result;
  return nullptr;
}
}  // namespace

bool contains_ci(const std::string& text, const std::string& word) {
  // Without this check an empty word would match every text, since finding an empty string
  // succeeds at position 0.
  if (text.empty() || word.empty()) return false;
  return lower(text).find(lower(word)) != std::string::npos;
}

std::string probe_virtualization() {
  const cpuid_registers leaf0 = read_cpuid(0, 0);
  // Leaf 0's EAX is the highest standard leaf; when it is 0, leaf 1 is not read and the hypervisor
  // bit is taken as clear.
  if (leaf0.eax != 0 && (read_cpuid(1, 0).ecx >> 31 & 1)) return "hypervisor-present";

  std::string text;
  // Each later source is consulted only when the earlier ones named no hypervisor.
  if (read_trimmed("/sys/class/dmi/id/product_name", 255, text))
    if (const char* found = first_match(text, {{{"kvm", "qemu"}, "kvm/qemu"},
                                               {{"vmware"}, "vmware"},
                                               {{"virtualbox"}, "virtualbox"},
                                               {{"microsoft", "hyper-v"}, "hyper-v"},
                                               {{"bhyve"}, "bhyve"}}))
      return found;
  if (read_trimmed("/sys/class/dmi/id/sys_vendor", 255, text))
    if (const char* found = first_match(text, {{{"vmware"}, "vmware"},
                                               {{"virtualbox"}, "virtualbox"},
                                               {{"microsoft", "hyper-v"}, "hyper-v"},
                                               {{"kvm", "qemu"}, "kvm/qemu"}}))
      return found;
  if (read_trimmed("/proc/scsi/scsi", 2047, text))
    if (const char* found =
            first_match(text, {{{"vmware"}, "vmware"}, {{"virtualbox"}, "virtualbox"}}))
      return found;
  // Only the first 4095 bytes of cpuinfo are searched; without the word hypervisor there the host
  // counts as bare metal, and with it but no known vendor word the result is unknown-hypervisor.
  if (!read_trimmed("/proc/cpuinfo", 4095, text) || !contains_ci(text, "hypervisor")) return "";
  if (const char* found = first_match(text, {{{"kvm", "qemu"}, "kvm/qemu"},
                                             {{"vmware"}, "vmware"},
                                             {{"virtualbox"}, "virtualbox"},
                                             {{"microsoft", "hyper-v"}, "hyper-v"}}))
    return found;
  return "unknown-hypervisor";
}

std::string detect_virtualization() {
  const std::string result = probe_virtualization();
  if (result.empty())
    log_printf(LOG_INFO, "\033[32mNo virtualization detected - running on metal :)");
  else
    log_printf(LOG_WARNING, "Virtualization detected, hashrate may suffer: %s", result.c_str());
  return result;
}
