// Runs a built program as a child process for integration tests: output captured to files, bounded waits,
// signals, line matching with deadlines and free loopback ports. Header-only; every wait has a time-out.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vek_test {

using std::chrono::milliseconds;

// Full path of a program built into the build tree (vek_cpu, vek_gpu, vek_xpu, vek_testpool, vek_hashcheck).
inline std::string binary_path(const std::string& name) {
#ifdef VEK_BINARY_DIR
  return std::string(VEK_BINARY_DIR) + "/" + name;
#else
  return name;
#endif
}

// Path of a file or folder in the source tree (fixtures).
inline std::string source_path(const std::string& relative) {
#ifdef VEK_SOURCE_DIR
  return std::string(VEK_SOURCE_DIR) + "/" + relative;
#else
  return relative;
#endif
}

// A loopback TCP port that no other test process is handed while this one runs: a socket stays
// bound to it until the process exits (never listening, so a connection to it is refused). Two
// tests running side by side could otherwise get the same free port and talk to each other's
// programs. Whatever later listens on the port must set SO_REUSEADDR, as the miner's API, the test
// pool, openssl s_server and Python's servers do.
inline int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return 0;
  }
  return ntohs(address.sin_port);  // fd stays open: the reservation
}

// Removes ANSI colour escapes ("\033[...m") so tests can match plain text.
inline std::string strip_ansi(const std::string& text) {
  static const std::regex escape("\x1b\\[[0-9;]*[A-Za-z]");
  return std::regex_replace(text, escape, "");
}

// A fresh private folder under $TMPDIR (or /tmp), removed with its contents when the object dies.
class temp_dir {
 public:
  temp_dir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vek_test_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path_ = buffer.data();
  }
  ~temp_dir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct spawn_options {
  std::vector<std::string> env;  // "KEY=VALUE" entries added to (or replacing those of) the inherited environment
  bool clear_env = false;        // start from an empty environment instead of the test's own
  std::string argv0;             // program name seen by the child; default: the path
  std::string cwd;               // working folder; default: the test's own
  bool split_stderr = false;     // stderr to its own file instead of interleaved with stdout
};

// Options with only extra environment entries (designated initializers trip -Wmissing-field-initializers).
inline spawn_options env_options(std::vector<std::string> env) {
  spawn_options options;
  options.env = std::move(env);
  return options;
}

// One child process. Its output goes to files in a private folder; the destructor kills and reaps it.
class child_process {
 public:
  child_process() = default;
  ~child_process() { kill_and_reap(); }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // Starts program with args; false (and error() says why) when it cannot be started.
  bool start(const std::string& program, const std::vector<std::string>& args,
             const spawn_options& options = {}) {
    if (pid_ > 0 || dir_.path().empty()) return fail("already started or no temp folder");
    stdout_path_ = dir_.file("stdout.txt");
    stderr_path_ = options.split_stderr ? dir_.file("stderr.txt") : stdout_path_;
    std::vector<std::string> argv_text{options.argv0.empty() ? program : options.argv0};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = build_env(options);
    std::vector<char*> argv_ptrs = pointers(argv_text);
    std::vector<char*> env_ptrs = pointers(env_text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (options.split_stderr)
      posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    else
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    // The child starts with no blocked signals and default actions, whatever the test runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty_set, default_set;
    sigemptyset(&empty_set);
    sigemptyset(&default_set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2})
      sigaddset(&default_set, sig);
    posix_spawnattr_setsigmask(&attributes, &empty_set);
    posix_spawnattr_setsigdefault(&attributes, &default_set);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv_ptrs.data(),
                         env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return fail(std::string("posix_spawn: ") + strerror(rc));
    pid_ = pid;
    return true;
  }

  pid_t pid() const { return pid_; }
  bool running() {
    poll_exit();
    return pid_ > 0 && !exited_;
  }
  bool send_signal(int sig) { return pid_ > 0 && !exited_ && kill(pid_, sig) == 0; }

  // Waits until the child ends or the time-out passes; true when it ended.
  bool wait_exit(milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (poll_exit()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // Exit status after a normal end; -1 while running or when ended by a signal.
  int exit_code() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  // The signal that ended the child; 0 when it exited normally or still runs.
  int term_signal() const { return exited_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

  // Captured text so far (stdout with interleaved stderr unless split_stderr).
  std::string output() const { return read_file(stdout_path_); }
  std::string error_output() const { return read_file(stderr_path_); }
  std::string plain_output() const { return strip_ansi(output()); }
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream stream(output());
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
  }

  // Waits for the next line (after the previous match) that matches pattern (ECMAScript, searched in the
  // line with colour escapes removed). Returns the matching plain line, or nothing at the deadline or when
  // the child ended without printing it (unless keep_waiting_after_exit: output from a process the child
  // left behind, such as a daemon, may still arrive).
  std::optional<std::string> wait_for_line(const std::string& pattern, milliseconds timeout,
                                           bool keep_waiting_after_exit = false) {
    const std::regex expression(pattern);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      bool ended = poll_exit();
      std::vector<std::string> all = complete_lines();
      for (size_t i = next_line_; i < all.size(); i++) {
        std::string plain = strip_ansi(all[i]);
        if (std::regex_search(plain, expression)) {
          next_line_ = i + 1;
          return plain;
        }
      }
      if ((ended && !keep_waiting_after_exit) || std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  // Searches the whole output so far, without waiting and without moving the cursor.
  bool has_line(const std::string& pattern) const {
    const std::regex expression(pattern);
    for (const std::string& line : lines())
      if (std::regex_search(strip_ansi(line), expression)) return true;
    return false;
  }
  void rewind_lines() { next_line_ = 0; }

  // Ends the child with SIGKILL (if still running) and collects it.
  void kill_and_reap() {
    if (pid_ <= 0 || exited_) return;
    kill(pid_, SIGKILL);
    wait_exit(milliseconds(5000));
  }

  const std::string& error() const { return error_; }
  const std::string& output_path() const { return stdout_path_; }
  const std::string& folder() const { return dir_.path(); }

 private:
  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }
  bool poll_exit() {
    if (pid_ <= 0) return false;
    if (exited_) return true;
    int status = 0;
    pid_t rc = waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      exited_ = true;
      status_ = status;
    }
    return exited_;
  }
  // Only newline-terminated lines, so a line is never matched half-written.
  std::vector<std::string> complete_lines() const {
    std::string text = output();
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      result.push_back(text.substr(start, end - start));
    return result;
  }
  static std::string read_file(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::vector<std::string> build_env(const spawn_options& options) {
    std::vector<std::string> result;
    auto key_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    if (!options.clear_env)
      for (char** entry = environ; entry && *entry; entry++) {
        std::string text(*entry);
        bool replaced = false;
        for (const std::string& extra : options.env) replaced |= key_of(extra) == key_of(text);
        if (!replaced) result.push_back(text);
      }
    result.insert(result.end(), options.env.begin(), options.env.end());
    return result;
  }
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
  }

  temp_dir dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  size_t next_line_ = 0;
  std::string stdout_path_, stderr_path_, error_;
};

// Starts a program, waits for it to end within the time-out and returns its exit status (-1: did not end or
// could not start; the child is killed). The captured output is copied into *output when given.
inline int run_to_exit(const std::string& program, const std::vector<std::string>& args,
                       milliseconds timeout, std::string* output = nullptr,
                       const spawn_options& options = {}) {
  child_process child;
  if (!child.start(program, args, options)) return -1;
  bool ended = child.wait_exit(timeout);
  if (!ended) child.kill_and_reap();
  if (output) *output = child.output();
  return ended ? child.exit_code() : -1;
}

}  // namespace vek_test
