// The smoke test's parent side: starts the child, bounds its run time, reads and judges its report.
#include "gpu/smoke.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "core/log.h"

extern char** environ;

namespace {

// The child gets ten polls one second apart before it counts as hung.
constexpr int poll_count = 10;
constexpr std::chrono::seconds poll_interval{1};
// Within each interval the child is checked this often, so a quick child is not held back.
constexpr std::chrono::milliseconds check_interval{20};

struct owned_fd {
  int fd = -1;
  explicit owned_fd(int value) : fd(value) {}
  ~owned_fd() { reset(); }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Starts program with the hidden arguments and report_fd as descriptor 3 of the child; every
// other descriptor above 2 stays behind. Signals start from their defaults, unblocked.
bool spawn_child(const char* program, int device_index, uint32_t expected, int report_fd,
                 pid_t* pid) {
  // A copy above the low numbers, so the move to descriptor 3 never lands on itself.
  owned_fd source(fcntl(report_fd, F_DUPFD_CLOEXEC, 10));
  if (source.fd < 0) return false;
  const std::string device = std::to_string(device_index);
  const std::string fd = std::to_string(gpu_smoke_report_fd);
  const std::string value = std::to_string(expected);
  char* argv[] = {const_cast<char*>(program),        const_cast<char*>(gpu_smoke_child_flag),
                  const_cast<char*>(device.c_str()), const_cast<char*>(fd.c_str()),
                  const_cast<char*>(value.c_str()),  nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, source.fd, gpu_smoke_report_fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, gpu_smoke_report_fd + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int error = posix_spawn(pid, program, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0;
}

bool reap(pid_t pid, int options) {
  int status = 0;
  for (;;) {
    const pid_t reaped = waitpid(pid, &status, options);
    if (reaped == pid) return true;
    if (reaped < 0 && errno == EINTR) continue;
    // Gone without a status to collect (reaped elsewhere): it has ended all the same.
    return reaped < 0;
  }
}

// Waits for the child to end; false (after killing and reaping it) when it outlives the polls.
bool wait_for_child(pid_t pid) {
  for (int poll = 0; poll < poll_count; poll++) {
    const auto interval_end = std::chrono::steady_clock::now() + poll_interval;
    do {
      if (reap(pid, WNOHANG)) return true;
      std::this_thread::sleep_for(check_interval);
    } while (std::chrono::steady_clock::now() < interval_end);
  }
  if (reap(pid, WNOHANG)) return true;
  std::this_thread::sleep_for(poll_interval);
  kill(pid, SIGKILL);
  reap(pid, 0);
  return false;
}

// Reads what the ended child left in the pipe without blocking (a grandchild could still hold
// the write end); true when the whole report is there.
bool read_report(int fd, gpu_smoke_report* report) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  char* bytes = reinterpret_cast<char*>(report);
  size_t done = 0;
  while (done < sizeof *report) {
    const ssize_t got = read(fd, bytes + done, sizeof *report - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool judge(int device_index, uint32_t expected, const gpu_smoke_report& report) {
  switch (report.status) {
    case gpu_smoke_passed:
      log_printf(LOG_HIGHLIGHT, "[GPU %d] Smoke test PASSED.", device_index);
      return true;
    case gpu_smoke_cuda_error:
      log_printf(LOG_ERR, "[GPU %d] Smoke kernel launch failed", device_index);
      return false;
    case gpu_smoke_wrong_value:
      log_printf(LOG_ERR, "[GPU %d] Fails torture CUDA smoke test (got %d, expected %d)",
                 device_index, report.counter, static_cast<int32_t>(expected));
      return false;
    default:
      log_printf(LOG_ERR, "[GPU %d] Smoke test error code %d", device_index, report.status);
      return false;
  }
}

}  // namespace

bool gpu_smoke_test_with(const char* program, int device_index, uint32_t expected) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    log_printf(LOG_ERR, "[GPU %d] Pipe failed for smoke test", device_index);
    return false;
  }
  owned_fd read_end(ends[0]);
  owned_fd write_end(ends[1]);
  pid_t pid = 0;
  if (!spawn_child(program, device_index, expected, write_end.fd, &pid)) {
    log_printf(LOG_ERR, "[GPU %d] Fork failed for smoke test", device_index);
    return false;
  }
  write_end.reset();
  if (!wait_for_child(pid)) {
    log_printf(LOG_ERR,
               "[GPU %d] Smoke test kernel HUNG (timeout %d sec), killing and disabling this GPU.",
               device_index, poll_count);
    return false;
  }
  gpu_smoke_report report{};
  if (!read_report(read_end.fd, &report)) {
    log_printf(LOG_ERR,
               "[GPU %d] Smoke test child exited but did not return output, disabling this GPU.",
               device_index);
    return false;
  }
  return judge(device_index, expected, report);
}

bool gpu_smoke_test(int device_index, uint32_t expected) {
  // A fresh image of this program: a fork of a process with running threads could inherit locks
  // held by threads that do not exist in the child.
  return gpu_smoke_test_with("/proc/self/exe", device_index, expected);
}
