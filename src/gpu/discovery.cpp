// GPU discovery: one child process per device index tries the device, the parent keeps the ones
// that worked.
#include "gpu/discovery.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "gpu/gpu_ctx.h"

namespace {

// What a probe child reports through its exit status.
constexpr int probe_ok = 0;
constexpr int probe_no_device = 1;
constexpr int probe_no_memory = 2;

// Runs in the child: make the device current, allocate and free 4 bytes.
int probe_device(int index) {
  if (!cuda_driver_load(nullptr)) return probe_no_device;
  const cuda_driver_table& cu = cuda_driver();
  cu_device device = 0;
  cu_context context = nullptr;
  if (cu.init(0) != cu::success || cu.device_get(&device, index) != cu::success ||
      cu.primary_ctx_retain(&context, device) != cu::success ||
      cu.ctx_set_current(context) != cu::success)
    return probe_no_device;
  cu_device_ptr memory = 0;
  if (cu.mem_alloc(&memory, 4) != cu::success) return probe_no_memory;
  cu.mem_free(memory);
  return probe_ok;
}

// Forks one probe per index, then collects them in index order.
std::vector<int> probe_all_devices() {
  pid_t children[gpu_max_devices];
  for (int index = 0; index < gpu_max_devices; index++) {
    if (settings.opt_debug) log_printf(LOG_DEBUG, "LOOKING FOR GPU %d", index);
    fflush(stdout);
    children[index] = fork();
    // The child never returns into the program and leaves stdio buffers alone (_exit).
    if (children[index] == 0) _exit(probe_device(index));
  }
  std::vector<int> found;
  for (int index = 0; index < gpu_max_devices; index++) {
    if (children[index] < 0) continue;
    int status = 0;
    pid_t reaped;
    do {
      reaped = waitpid(children[index], &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == children[index] && WIFEXITED(status) && WEXITSTATUS(status) == probe_ok)
      found.push_back(index);
  }
  return found;
}

}  // namespace

void gpu_discover() {
  log_printf(LOG_HIGHLIGHT, "NO gpu-ids specified, scanning system for GPUs");
  std::vector<int> found;
  // Opening the library (without initialising it) tells a host without the driver apart, and
  // spares twelve children that could only fail.
  std::string reason;
  if (cuda_driver_load(&reason))
    found = probe_all_devices();
  else
    log_printf(LOG_WARNING, "GPU backend disabled (%s)", reason.c_str());
  if (found.empty()) {
    log_printf(LOG_ERR, "No CUDA devices found!");
    cleanup_and_exit(1);
  }
  settings.gpu_ids = found;
  log_printf(LOG_INFO, "No --gpu-id specified: using all %d available GPUs",
             static_cast<int>(found.size()));
  for (int index : found) log_printf(LOG_INFO, "  CUDA device index found: %d", index);
}

int gpu_selected_device(int gpu) {
  if (gpu < 0 || gpu >= static_cast<int>(settings.gpu_ids.size())) return 0;
  return settings.gpu_ids[static_cast<size_t>(gpu)];
}
