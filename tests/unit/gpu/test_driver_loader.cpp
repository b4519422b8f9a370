// The driver and NVML loaders, and what a host without the driver sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "gpu/discovery.h"
#include "gpu/driver_loader.h"
#include "gpu/smoke.h"
#include "test_log_capture.h"

namespace {

// Repeated loads give the same outcome, as ProcessLoadGivesOneOutcome checks, so this can be asked
// in each test; the no-driver tests below skip when it is true because their expected texts only
// appear on a host without libcuda.so.1.
bool driver_installed() {
  std::string reason;
  return cuda_driver_load(&reason);
}

TEST(GpuDriverLoader, MissingLibraryGivesTheLoaderText) {
  cuda_driver_table cuda{};
  std::string reason;
  // A path that cannot be opened fails the load, and the reason carries that path so the log shows
  // which file was tried; the value-initialised table keeps init null.
  EXPECT_FALSE(load_cuda_driver_from("/nonexistent/libcuda.so.1", &cuda, &reason));
  EXPECT_NE(reason.find("/nonexistent/libcuda.so.1"), std::string::npos) << reason;
  EXPECT_EQ(cuda.init, nullptr);

  nvml_table nvml{};
  reason.clear();
  EXPECT_FALSE(load_nvml_from("/nonexistent/libnvidia-ml.so.1", &nvml, &reason));
  EXPECT_NE(reason.find("/nonexistent/libnvidia-ml.so.1"), std::string::npos) << reason;
}

TEST(GpuDriverLoader, LibraryWithoutTheEntryPointsIsRefused) {
  // The math library opens fine but exports none of the driver's names.
  cuda_driver_table cuda{};
  std::string reason;
  // libm.so.6 opens but lacks the driver's symbols, so the failure comes from the symbol lookup
  // and the reason names cuInit; launch_kernel also staying null shows no entry of the table is
  // left filled.
  EXPECT_FALSE(load_cuda_driver_from("libm.so.6", &cuda, &reason));
  EXPECT_EQ(reason, "missing cuInit");
  EXPECT_EQ(cuda.init, nullptr);
  EXPECT_EQ(cuda.launch_kernel, nullptr);

  nvml_table nvml{};
  EXPECT_FALSE(load_nvml_from("libm.so.6", &nvml, &reason));
  EXPECT_EQ(reason, "missing nvmlInit_v2");
  EXPECT_EQ(nvml.init, nullptr);
}

TEST(GpuDriverLoader, MessagesAreOneBoundedLine) {
  // Newline, tab, the escape byte and DEL are dropped while printable characters stay, so "[31m"
  // survives without its escape; 1000 characters are cut to 200, and null gives the empty string.
  EXPECT_EQ(loader_message("a\nb\tc\033[31md\x7f"), "abc[31md");
  EXPECT_EQ(loader_message(std::string(1000, 'x').c_str()).size(), 200u);
  EXPECT_EQ(loader_message(nullptr), "");
}

// Both the result and the reason text must match across calls; on failure the reason is never
// empty and an error code's text falls back to "unknown".
TEST(GpuDriverLoader, ProcessLoadGivesOneOutcome) {
  std::string first, second;
  const bool loaded = cuda_driver_load(&first);
  EXPECT_EQ(cuda_driver_load(&second), loaded);
  EXPECT_EQ(first, second);
  if (!loaded) {
    EXPECT_FALSE(first.empty());
    EXPECT_STREQ(cuda_error_text(cu::error_no_device), "unknown");
  }
}

TEST(GpuWithoutDriver, DeviceTableSaysWhyItHasNoCount) {
  if (driver_installed()) GTEST_SKIP() << "a CUDA driver is installed";
  stream_capture out(stdout);
  gpu_list_devices();
  const std::string text = out.text();
  // rfind with position 0 only matches at the start, so this checks a prefix.
  EXPECT_EQ(text.rfind("[GPU] cudaGetDeviceCount failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("libcuda.so.1"), std::string::npos) << text;
}

TEST(GpuNoDriverDeathTest, DiscoveryEndsTheProcess) {
  if (driver_installed()) GTEST_SKIP() << "a CUDA driver is installed";
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the death test reads standard error
        gpu_discover();
      },
      testing::ExitedWithCode(1),
      "scanning system for GPUs.*\n.*GPU backend disabled \\(libcuda.so.1: .*\\).*\n.*No CUDA "
      "devices found!");
}

TEST(GpuWithoutDriver, SmokeChildReportsACudaError) {
  if (driver_installed()) GTEST_SKIP() << "a CUDA driver is installed";
  int ends[2];
  // O_CLOEXEC keeps both ends out of any program the process executes.
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::string fd = std::to_string(ends[1]);
  char program[] = "vek_gpu", flag[] = "--gpu-smoke-child", device[] = "4", expected[] = "7";
  // Five arguments: program, flag, device index, the write end's descriptor number, and one more
  // value.
  char* argv[] = {program, flag, device, fd.data(), expected, nullptr};
  ASSERT_TRUE(gpu_smoke_child_requested(5, argv));
  EXPECT_EQ(gpu_smoke_child_main(5, argv), 0);  // closes the write end
  gpu_smoke_report report{};
  // One read returns the whole fixed-size report; the device echoes the "4" from argv and the
  // counter stays 0 because no kernel ran.
  EXPECT_EQ(read(ends[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
  EXPECT_EQ(report.status, gpu_smoke_cuda_error);
  EXPECT_EQ(report.device, 4);
  EXPECT_EQ(report.counter, 0);
  char more;
  // A read of 0 is end of file, proving a single report was written and the write end is closed.
  EXPECT_EQ(read(ends[0], &more, 1), 0);  // nothing after the report, and the pipe is closed
  close(ends[0]);
}

}  // namespace
