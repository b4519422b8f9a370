// The smoke test's child side: the hidden arguments and one run of the torture kernel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "gpu/driver_api.h"
#include "gpu/kernels/kernel_abi.h"
#include "gpu/kernels/smoke_images.h"
#include "gpu/smoke.h"

namespace {

// Highest device index the --gpu-id option accepts.
constexpr long max_device_index = 63;

// A decimal number of at most max_digits digits, nothing else; -1 otherwise.
long long strict_number(const char* text, size_t max_digits) {
  // Accepts digits only: no sign, no whitespace, no empty text. The digit cap bounds the value
  // below overflow; 10 digits reach at most 9,999,999,999. Leading zeros count toward the cap, so
  // "0042" with a cap of 2 returns -1.
  if (text == nullptr || *text == '\0') return -1;
  long long value = 0;
  size_t digits = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9' || ++digits > max_digits) return -1;
    value = value * 10 + (*p - '0');
  }
  return value;
}

// Four digits allow up to 9999, hence the explicit upper bound.
bool is_pipe_write_end(long long fd) {
  // Never one of the standard streams.
  if (fd < 3 || fd > 1023) return false;
  struct stat info;
  if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISFIFO(info.st_mode)) return false;
  // Only a FIFO opened write-only passes, so a read end or a regular file is refused.
  const int flags = fcntl(static_cast<int>(fd), F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
}

struct child_request {
  int device;
  int fd;
  uint32_t expected;
};

// Exactly five arguments: the program, the flag, the device, the fd and the expected value. The
// expected value can parse to 10 digits, so the 0xffffffff check is what keeps it within 32 bits.
bool parse_request(int argc, char** argv, child_request* request) {
  if (argc != 5 || argv[1] == nullptr || strcmp(argv[1], gpu_smoke_child_flag) != 0) return false;
  const long long device = strict_number(argv[2], 2);
  const long long fd = strict_number(argv[3], 4);
  const long long expected = strict_number(argv[4], 10);
  if (device < 0 || device > max_device_index || expected < 0 || expected > 0xffffffffLL ||
      !is_pipe_write_end(fd))
    return false;
  *request = {static_cast<int>(device), static_cast<int>(fd), static_cast<uint32_t>(expected)};
  return true;
}

// Makes the device current and loads the embedded smoke image for its capability.
bool load_smoke_kernel(int device_index, cu_function* kernel) {
  // The chain stops at the first failing driver call.
  const cuda_driver_table& cu = cuda_driver();
  cu_device device = 0;
  cu_context context = nullptr;
  int major = 0, minor = 0;
  if (cu.init(0) != cu::success || cu.device_get(&device, device_index) != cu::success ||
      cu.primary_ctx_retain(&context, device) != cu::success ||
      cu.ctx_set_current(context) != cu::success ||
      cu.device_get_attribute(&major, cu::attr_compute_capability_major, device) != cu::success ||
      cu.device_get_attribute(&minor, cu::attr_compute_capability_minor, device) != cu::success)
    return false;
  // The capability is packed as major × 10 + minor, so 8.6 selects image 86. A capability with no
  // embedded image fails the load.
  const gpu_embedded_image* image = gpu_smoke_image_for(major * 10 + minor);
  cu_module module = nullptr;
  if (image == nullptr || cu.module_load_data(&module, image->bytes) != cu::success) return false;
  return cu.module_get_function(kernel, module, gpu_smoke_kernel_name) == cu::success &&
         *kernel != nullptr;
}

// Runs the kernel once on a zeroed counter; false on any CUDA error.
bool run_smoke_kernel(cu_function kernel, uint32_t* counter) {
  const cuda_driver_table& cu = cuda_driver();
  cu_device_ptr memory = 0;
  if (cu.mem_alloc(&memory, sizeof *counter) != cu::success) return false;
  // The counter is zeroed from the host before the launch, so the value read back is only what the
  // kernel added.
  const uint32_t zero = 0;
  void* parameters[] = {&memory};
  cu_result result = cu.memcpy_htod(memory, &zero, sizeof zero);
  if (result == cu::success)
    result = cu.launch_kernel(kernel, gpu_smoke_blocks, 1, 1, gpu_smoke_threads, 1, 1, 0, nullptr,
                              parameters, nullptr);
  // The readback waits for the kernel to finish, and each step runs only if every earlier one
  // succeeded.
  if (result == cu::success) result = cu.ctx_synchronize();
  if (result == cu::success) result = cu.memcpy_dtoh(counter, memory, sizeof *counter);
  // Freed on every path once the allocation has succeeded.
  cu.mem_free(memory);
  return result == cu::success;
}

// Loops over partial writes and retries after EINTR. On an error or a zero-byte write it stops
// silently, and the parent then finds an incomplete report.
void write_report(int fd, const gpu_smoke_report& report) {
  const char* bytes = reinterpret_cast<const char*>(&report);
  size_t done = 0;
  while (done < sizeof report) {
    const ssize_t wrote = write(fd, bytes + done, sizeof report - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

}  // namespace

// Parses only; the request is thrown away and parsed again by gpu_smoke_child_main.
bool gpu_smoke_child_requested(int argc, char** argv) {
  child_request request;
  return parse_request(argc, argv, &request);
}

// Exits 1 only for a malformed request. Otherwise it exits 0 whatever the test found, because the
// outcome travels in the report.
int gpu_smoke_child_main(int argc, char** argv) {
  child_request request;
  if (!parse_request(argc, argv, &request)) return 1;
  // Preset to a CUDA error with counter 0, so a failure in loading the driver, loading the kernel
  // or running it is reported with that status.
  gpu_smoke_report report{gpu_smoke_cuda_error, request.device, 0};
  cu_function kernel = nullptr;
  uint32_t counter = 0;
  if (cuda_driver_load(nullptr) && load_smoke_kernel(request.device, &kernel) &&
      run_smoke_kernel(kernel, &counter)) {
    report.counter = static_cast<int32_t>(counter);
    report.status = counter == request.expected ? gpu_smoke_passed : gpu_smoke_wrong_value;
  }
  write_report(request.fd, report);
  close(request.fd);
  return 0;
}
