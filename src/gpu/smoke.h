// The smoke test: a short torture kernel run in a separate process, so that a GPU that hangs,
// fails to launch or computes a wrong value is caught before it mines.
//
// The parent starts a fresh copy of this program (/proc/self/exe) with the hidden arguments
//   --gpu-smoke-child <device index> <report fd> <expected value>
// and the write end of a pipe as the report fd; nothing else of the parent is inherited. The
// child writes one gpu_smoke_report and exits. main() checks for the hidden arguments first.
#pragma once

#include <cstdint>

// The 12-byte report from child to parent (native byte order: both sides are this program).
struct gpu_smoke_report {
  int32_t status;   // gpu_smoke_passed, gpu_smoke_cuda_error or gpu_smoke_wrong_value
  int32_t device;   // CUDA device index
  int32_t counter;  // value read back from the device
};
static_assert(sizeof(gpu_smoke_report) == 12, "the report is 12 bytes");

constexpr int32_t gpu_smoke_passed = 0;
constexpr int32_t gpu_smoke_cuda_error = 2;
constexpr int32_t gpu_smoke_wrong_value = 3;

constexpr const char* gpu_smoke_child_flag = "--gpu-smoke-child";
// The child finds its report pipe here.
constexpr int gpu_smoke_report_fd = 3;

// Runs the test for a CUDA device; true when it passed. Logs the outcome; never disables.
bool gpu_smoke_test(int device_index, uint32_t expected);
// The same, starting `program` as the child (tests start scripts that play the child's part).
bool gpu_smoke_test_with(const char* program, int device_index, uint32_t expected);

// Whether argv is a well-formed smoke child request: the flag first, a device index 0..63, an
// open pipe write end above the standard streams as the fd and a 32-bit expected value, in
// decimal digits only. Anything else is not a request (the program runs as usual).
bool gpu_smoke_child_requested(int argc, char** argv);
// The child's whole life, for a request gpu_smoke_child_requested accepted: runs the kernel,
// writes the report, closes the pipe; returns the process exit status.
int gpu_smoke_child_main(int argc, char** argv);
