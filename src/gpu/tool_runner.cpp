// External tools started from argument vectors with posix_spawnp: output captured through a pipe,
// bounded in size and time, signals reset to their defaults in the child.
#include "gpu/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/thread_annotations.h"

extern char** environ;

namespace {

annotated_mutex display_lock;
std::string display_override GUARDED_BY(display_lock);

struct owned_fd {
  int fd = -1;
  owned_fd() = default;
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  ~owned_fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The process's environment, with DISPLAY replaced once the dummy X server runs.
std::vector<std::string> child_environment() {
  std::string display;
  {
    mutex_lock guard(display_lock);
    display = display_override;
  }
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; entry++) {
    if (!display.empty() && strncmp(*entry, "DISPLAY=", 8) == 0) continue;
    out.emplace_back(*entry);
  }
  if (!display.empty()) out.push_back("DISPLAY=" + display);
  return out;
}

// Signals start unblocked and at their defaults in the child, whatever the miner set for itself
// (an ignored SIGPIPE would otherwise be inherited across exec).
struct spawn_attributes {
  posix_spawnattr_t value;
  explicit spawn_attributes(bool own_group) {
    posix_spawnattr_init(&value);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&value, &none);
    posix_spawnattr_setsigdefault(&value, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      posix_spawnattr_setpgroup(&value, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&value, flags);
  }
  ~spawn_attributes() { posix_spawnattr_destroy(&value); }
  spawn_attributes(const spawn_attributes&) = delete;
  spawn_attributes& operator=(const spawn_attributes&) = delete;
};

// Starts argv with standard input from /dev/null and standard output and error on output_fd
// (or /dev/null when it is negative).
pid_t spawn(const std::vector<std::string>& argv, int output_fd, bool own_group,
            int* error = nullptr) {
  if (argv.empty() || argv[0].empty()) {
    if (error) *error = EINVAL;
    return -1;
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment();
  std::vector<char*> arg_pointers = pointers(args), env_pointers = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Nothing else of the miner's reaches the tool: a dummy X server that outlived a crashed miner
  // must not keep its pool connections or its API port.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  spawn_attributes attributes(own_group);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, arg_pointers[0], &actions, &attributes.value,
                              arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0 && error) *error = rc;
  return rc == 0 ? pid : -1;
}

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Waits for the child until the deadline, then kills it; its exit status.
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int wait_status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &wait_status, WNOHANG);
    if (done == pid) return status_of(wait_status);
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return status_of(wait_status);
}

std::chrono::steady_clock::time_point deadline_from_now() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(tool_time_limit_seconds);
}

}  // namespace

tool_result tool_run(const std::vector<std::string>& argv, size_t keep_bytes) {
  tool_result result;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  owned_fd reader, writer;
  reader.fd = ends[0];
  writer.fd = ends[1];
  const pid_t pid = spawn(argv, writer.fd, false, &result.error);
  writer.reset();
  if (pid < 0) return result;
  result.started = true;
  const auto deadline = deadline_from_now();
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{reader.fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = read(reader.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = keep_bytes - std::min(keep_bytes, result.output.size());
    result.output.append(buffer, std::min(room, static_cast<size_t>(n)));
  }
  result.status = reap(pid, deadline);
  return result;
}

int tool_run_quiet(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, -1, false);
  if (pid < 0) return 127;
  return reap(pid, deadline_from_now());
}

pid_t tool_start_background(const std::vector<std::string>& argv) { return spawn(argv, -1, true); }

std::vector<std::string> tool_privileged(std::vector<std::string> argv, bool running_as_root) {
  if (running_as_root) return argv;
  argv.insert(argv.begin(), {"sudo", "-n"});
  return argv;
}

bool tool_running_as_root() { return geteuid() == 0; }

std::string tool_command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

void tool_set_display(const std::string& display) {
  mutex_lock guard(display_lock);
  display_override = display;
}
