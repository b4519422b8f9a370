// A private copy of a host fixture tree (tests/fixtures/host/<name>) used as the host root, and a fake
// CPUID, both undone when the fixture object dies.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/host_files.h"
#include "core/probe.h"
#include "process_harness.h"

class host_fixture {
 public:
  // name: a folder under tests/fixtures/host, or "" for an empty root.
  explicit host_fixture(const std::string& name = "") {
    if (!name.empty())
      std::filesystem::copy(vek_test::source_path("tests/fixtures/host/" + name), dir_.path(),
                            std::filesystem::copy_options::recursive);
    set_host_root(dir_.path());
  }
  ~host_fixture() {
    set_host_root("");
    set_cpuid_reader(nullptr);
  }
  host_fixture(const host_fixture&) = delete;
  host_fixture& operator=(const host_fixture&) = delete;

  std::string path(const std::string& absolute) const { return dir_.path() + absolute; }

  void write(const std::string& absolute, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path(absolute)).parent_path());
    std::ofstream(path(absolute), std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const std::string& absolute) const {
    std::ifstream in(path(absolute), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void remove(const std::string& absolute) const { std::filesystem::remove_all(path(absolute)); }

  // The fake MSR device of a CPU holds each register's 8 bytes at the register's offset.
  void set_msr(int cpu, uint32_t reg, uint64_t value) const {
    int fd = open(path(msr_path(cpu)).c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) {
      if (pwrite(fd, &value, sizeof value, reg) != sizeof value) value = 0;
      close(fd);
    }
  }
  uint64_t msr(int cpu, uint32_t reg) const {
    uint64_t value = 0;
    int fd = open(path(msr_path(cpu)).c_str(), O_RDONLY);
    if (fd >= 0) {
      if (pread(fd, &value, sizeof value, reg) != sizeof value) value = ~0ull;
      close(fd);
    }
    return value;
  }
  // Raw bytes of a fake device; registers one apart share bytes there, unlike on a real CPU.
  std::string msr_bytes(int cpu, uint32_t reg, size_t length) const {
    std::string bytes(length, '\0');
    int fd = open(path(msr_path(cpu)).c_str(), O_RDONLY);
    if (fd >= 0) {
      if (pread(fd, bytes.data(), length, reg) != static_cast<ssize_t>(length)) bytes.clear();
      close(fd);
    }
    return bytes;
  }
  static std::string msr_path(int cpu) { return "/dev/cpu/" + std::to_string(cpu) + "/msr"; }

 private:
  vek_test::temp_dir dir_;
};

// CPUID values a test controls: leaf 0 EAX, leaf 1 ECX/EDX and leaf 7 EBX.
struct fake_cpuid_values {
  uint32_t max_leaf = 0x16;
  uint32_t leaf1_ecx = 0;
  uint32_t leaf1_edx = 0;
  uint32_t leaf7_ebx = 0;
};
inline fake_cpuid_values fake_cpuid;
inline cpuid_registers fake_cpuid_reader(uint32_t leaf, uint32_t) {
  cpuid_registers r;
  if (leaf == 0) r.eax = fake_cpuid.max_leaf;
  if (leaf == 1) {
    r.ecx = fake_cpuid.leaf1_ecx;
    r.edx = fake_cpuid.leaf1_edx;
  }
  if (leaf == 7) r.ebx = fake_cpuid.leaf7_ebx;
  return r;
}
inline void use_fake_cpuid(const fake_cpuid_values& values) {
  fake_cpuid = values;
  set_cpuid_reader(fake_cpuid_reader);
}
