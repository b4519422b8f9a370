// The fake libraries as the program sees them: found by name on LD_LIBRARY_PATH, exporting every
// driver entry point of the engine's tables and nothing else.
#include <spawn.h>

#include <fstream>
#include <iterator>
#include <set>

#include "fake_driver_harness.h"
#include "fake_elf.h"

extern char** environ;

namespace {

using namespace fake_test;

// The defined global names of a library's dynamic symbol table.
std::set<std::string> exported_names(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  const uint64_t extent = fake_elf_extent(bytes.data());
  EXPECT_TRUE(extent != 0 && extent <= bytes.size()) << path;
  if (extent == 0 || extent > bytes.size()) return {};
  std::vector<fake_elf_symbol> symbols;
  EXPECT_EQ(fake_elf_read_symbols(bytes.data(), fake_elf_dynsym, &symbols), fake_elf_status::ok);
  std::set<std::string> names;
  for (const fake_elf_symbol& symbol : symbols)
    if (symbol.defined && symbol.binding != 0) names.insert(symbol.name);
  return names;
}

TEST(FakeDriverLoad, ExportsExactlyTheDriverTables) {
  run_isolated({}, [](libraries& l) {
    const std::set<std::string> cuda(l.cuda_names.begin(), l.cuda_names.end());
    const std::set<std::string> nvml(l.nvml_names.begin(), l.nvml_names.end());
    EXPECT_EQ(exported_names(driver_dir + "/libcuda.so.1"), cuda);
    EXPECT_EQ(exported_names(driver_dir + "/libnvidia-ml.so.1"), nvml);
  });
}

// The program opens "libcuda.so.1" and "libnvidia-ml.so.1" by name; the loader reads
// LD_LIBRARY_PATH only at start, so the check runs in a fresh copy of this program.
TEST(FakeDriverLoad, ProgramFindsBothLibrariesByNameOnLdLibraryPath) {
  const char* marker = std::getenv("VEK_FAKE_TEST_BY_NAME");
  if (marker && std::string(marker) == "1") {
    for (const char* name : {"libcuda.so.1", "libnvidia-ml.so.1"}) {
      void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(library, nullptr) << dlerror();
      void* entry = dlsym(library, std::string(name) == "libcuda.so.1" ? "cuInit" : "nvmlInit_v2");
      Dl_info info{};
      ASSERT_TRUE(entry && dladdr(entry, &info) && info.dli_fname);
      EXPECT_EQ(std::string(info.dli_fname).rfind(driver_dir + "/", 0), 0u) << info.dli_fname;
    }
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 42);  // 42: the checks ran and passed
  }
  const char* old_path = std::getenv("LD_LIBRARY_PATH");
  std::vector<std::string> variables = {
      "VEK_FAKE_TEST_BY_NAME=1",
      "LD_LIBRARY_PATH=" + driver_dir + (old_path && *old_path ? ":" + std::string(old_path) : "")};
  for (char** entry = environ; *entry; entry++)
    if (std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0) variables.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter =
      "--gtest_filter=FakeDriverLoad.ProgramFindsBothLibrariesByNameOnLdLibraryPath";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv, envp.data()), 0);
  const int status = wait_bounded(child, std::chrono::milliseconds(60000));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

}  // namespace
