// The X display check, the dummy X server's configuration and its start and stop.
#include "gpu/fake_x.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/thread_annotations.h"
#include "gpu/tool_runner.h"

namespace {

// The display that the dummy server is started on and that tool_set_display later points the tools
// at.
constexpr const char* dummy_display = ":99";
// At most this many GPUs get a section in the configuration; it also sizes the nvidia-smi output
// cap at 12 * 256 = 3072 bytes.
constexpr size_t max_bus_id_lines = 12;
// A line longer than this is cut, so a long bus id such as "00000000:0A:00.0" (16 characters)
// still fits whole.
constexpr size_t max_bus_id_chars = 31;
// A TMPDIR longer than this falls back to /tmp.
constexpr size_t max_temp_base_chars = 200;

// Written only inside gpu_x_setup's call_once, so it reads false until that first setup has
// finished.
std::atomic<bool> x_usable{false};
// Zero means no server to stop; gpu_x_stop swaps it to zero, so only one caller ever signals a
// given process.
std::atomic<pid_t> server_pid{0};
annotated_mutex folder_lock;
std::string config_folder GUARDED_BY(folder_lock);  // the private folder, empty when none

// One hex field as "%x" reads it (at least one digit, at most eight); advances text.
bool hex_field(std::string_view& text, unsigned* value) {
  // The loop admits a ninth digit only so that n > 8 can reject it. Eight digits at most fit an
  // unsigned, and a value built from nine is discarded. Example: "0A:00.0" reads 0x0A = 10 and
  // leaves ":00.0".
  size_t n = 0;
  unsigned result = 0;
  while (n < text.size() && n < 9 && isxdigit(static_cast<unsigned char>(text[n]))) {
    const char c = static_cast<char>(tolower(static_cast<unsigned char>(text[n])));
    result = result * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    n++;
  }
  if (n == 0 || n > 8) return false;
  *value = result;
  text.remove_prefix(n);
  return true;
}

// Consumes exactly one expected character; on an empty text or any other character the text is
// left as it was.
bool separator(std::string_view& text, char c) {
  if (text.empty() || text[0] != c) return false;
  text.remove_prefix(1);
  return true;
}

// The name is swapped out under the lock, so a second call finds it empty and does nothing. The
// unlink comes first because rmdir fails on a folder that still holds a file.
void remove_config_folder() {
  std::string folder;
  {
    mutex_lock guard(folder_lock);
    folder.swap(config_folder);
  }
  if (folder.empty()) return;
  unlink((folder + "/xorg.conf").c_str());
  rmdir(folder.c_str());
}

// Asks nvidia-smi for the bus ids and writes the configuration into a fresh private folder; the
// file's path. Ends the process on the failures that leave no configuration to start X with.
std::string write_xorg_conf() {
  // Output beyond the cap is not read, and a tool that cannot be started ends the process with
  // status 1.
  const tool_result smi = tool_run(
      {"nvidia-smi", "--query-gpu=pci.bus_id", "--format=csv,noheader"}, max_bus_id_lines * 256);
  if (!smi.started) {
    fprintf(stderr, "Cannot run nvidia-smi: %s\n", strerror(smi.error));
    cleanup_and_exit(1);
  }
  const std::vector<std::string> bus_ids = gpu_bus_id_lines(smi.output);
  // Empty output yields no lines, which ends the process with status 2.
  if (bus_ids.empty()) {
    fprintf(stderr, "No NVIDIA GPUs found!\n");
    cleanup_and_exit(2);
  }
  // mkdtemp fills in the trailing XXXXXX of this string in place and creates the folder readable
  // only by its owner.
  std::string folder = gpu_temp_base(getenv("TMPDIR")) + "/vek_xorg.XXXXXX";
  int fd = -1;
  if (mkdtemp(folder.data()) != nullptr) {
    {
      mutex_lock guard(folder_lock);
      // The folder is recorded before the file is opened, so the failure path below removes it
      // even when the open fails.
      config_folder = folder;
    }
    // O_EXCL and O_NOFOLLOW make the open fail if anything, a symlink included, already sits at
    // that path.
    fd = open((folder + "/xorg.conf").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              0600);
  }
  const std::string text = gpu_xorg_conf_text(bus_ids);
  // A short write counts as a failure just like a failed mkdtemp or open.
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fprintf(stderr, "Cannot write xorg.conf: %s\n", strerror(errno));
    if (fd >= 0) close(fd);
    // The exit hook is not registered yet at this point, so the folder is removed here before
    // exiting with status 3.
    remove_config_folder();
    cleanup_and_exit(3);
  }
  close(fd);
  return folder + "/xorg.conf";
}

// Polls every 10 ms until the deadline. A limit of zero makes a single check, and ECHILD (no such
// child left) counts as reaped. Any other waitpid error keeps polling until time runs out.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool setup_once() {
  // The first check runs against whatever display the tools already use.
  const int status = tool_run_quiet({"nvidia-settings", "-q", "all"});
  if (status == 0) {
    log_printf(LOG_INFO,
               "\033[32mnvidia-settings query succeeded. X display is running and accessible.");
    return true;
  }
  log_printf(
      LOG_WARNING,
      "nvidia-settings query failed. No X display, or no access, or nvidia-settings not found.");
  if (status == 127) return false;
  if (tool_run_quiet({"X", "-version"}) != 0) {
    log_printf(LOG_WARNING, "X is not installed or not in PATH.");
    return false;
  }
  // May end the process, and it returns only with the configuration file written.
  const std::string config = write_xorg_conf();
  // From here the exit path removes the folder, and stops the server once it runs.
  register_exit_hook(exit_phase::release, gpu_x_stop);
  if (settings.opt_debug) log_printf(LOG_DEBUG, "Launching dummy X server on :99 ...");
  const pid_t pid = tool_start_background(
      {"Xorg", dummy_display, "-noreset", "-nolisten", "tcp", "-config", config, "vt7"});
  // Only a positive id is kept, so gpu_x_stop never signals a failed start's result.
  if (pid > 0) server_pid.store(pid);
  // A fixed wait for the server to come up before the second check.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  tool_set_display(dummy_display);
  if (pid <= 0 || tool_run_quiet({"nvidia-settings", "-q", "all"}) != 0) {
    // On failure the tools go back to the original display. A server that did start but failed the
    // check is left for the exit hook to stop.
    tool_set_display("");
    log_printf(LOG_ERR, "Dummy X server failed to start. Check GPU, permissions, and logs");
    return false;
  }
  log_printf(LOG_INFO, "\033[32mDummy X server started. nvidia-settings should now work");
  return true;
}

}  // namespace

bool gpu_x_setup() {
  static std::once_flag once;
  // Concurrent callers wait until the first call finishes. That call may end the process while
  // writing the configuration.
  std::call_once(once, [] { x_usable.store(setup_once()); });
  return x_usable.load();
}

bool gpu_x_usable() { return x_usable.load(); }

void gpu_x_stop() {
  // A zero-length first check means a server that has already exited is reaped without being
  // signalled.
  const pid_t pid = server_pid.exchange(0);
  // Our own child: until it is reaped its process id cannot name another process.
  if (pid > 0 && !reaped_within(pid, std::chrono::milliseconds(0))) {
    log_printf(LOG_WARNING, "Killing dummy Xorg server (PID %d)", static_cast<int>(pid));
    kill(pid, SIGTERM);
    if (!reaped_within(pid, std::chrono::seconds(1))) {
      kill(pid, SIGKILL);
      reaped_within(pid, std::chrono::seconds(2));
    }
  }
  // The folder is removed even when no server was ever started.
  remove_config_folder();
}

// Example: "A\nB\n" gives "A" and "B". A final newline adds no empty entry, an empty line in the
// middle stays as "", and any lines past the twelfth are ignored.
std::vector<std::string> gpu_bus_id_lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size() && lines.size() < max_bus_id_lines) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, std::min(end - start, max_bus_id_chars)));
    start = end + 1;
  }
  return lines;
}

// The domain is parsed but left out of the result, and any text after the function is ignored.
// Example: "0000:81:1F.3" gives bus 0x81 = 129, device 0x1F = 31 and function 3, hence
// "PCI:129:31:3".
std::string gpu_xorg_bus_id(std::string_view text) {
  unsigned domain = 0, bus = 0, device = 0, function = 0;
  if (!hex_field(text, &domain) || !separator(text, ':') || !hex_field(text, &bus) ||
      !separator(text, ':') || !hex_field(text, &device) || !separator(text, '.') ||
      !hex_field(text, &function))
    return "";
  return "PCI:" + std::to_string(bus) + ":" + std::to_string(device) + ":" +
         std::to_string(function);
}

// Device, monitor and screen sections share the index i so that Screen i ties Device i to Monitor
// i. A bus id that does not parse becomes BusID "". snprintf cuts any section longer than the
// 512-byte buffer.
std::string gpu_xorg_conf_text(const std::vector<std::string>& bus_ids) {
  std::string out;
  char buffer[512];
  for (size_t i = 0; i < bus_ids.size(); i++) {
    const int n = static_cast<int>(i);
    const std::string bus = gpu_xorg_bus_id(bus_ids[i]);
    snprintf(buffer, sizeof buffer,
             "Section \"Device\"\n    Identifier     \"Device%d\"\n    Driver         \"nvidia\"\n"
             "    VendorName     \"NVIDIA Corporation\"\n    BusID          \"%s\"\n"
             "    Option         \"Coolbits\" \"28\"\nEndSection\n",
             n, bus.c_str());
    out += buffer;
    snprintf(buffer, sizeof buffer,
             "Section \"Monitor\"\n    Identifier     \"Monitor%d\"\nEndSection\n", n);
    out += buffer;
    snprintf(
        buffer, sizeof buffer,
        "Section \"Screen\"\n    Identifier     \"Screen%d\"\n    Device         \"Device%d\"\n"
        "    Monitor        \"Monitor%d\"\n    DefaultDepth   24\nEndSection\n",
        n, n, n);
    out += buffer;
  }
  out += "Section \"ServerLayout\"\n    Identifier     \"Layout0\"\n";
  // Every screen is placed at 0 0 in the one layout.
  for (size_t i = 0; i < bus_ids.size(); i++) {
    snprintf(buffer, sizeof buffer, "    Screen      %d    \"Screen%d\" 0 0\n", static_cast<int>(i),
             static_cast<int>(i));
    out += buffer;
  }
  out += "EndSection\n";
  return out;
}

// Falls back to /tmp when TMPDIR is unset, relative, over 200 bytes long, or contains a byte below
// 0x20 or DEL. strnlen stops the scan at 201 bytes.
std::string gpu_temp_base(const char* tmpdir) {
  if (tmpdir == nullptr || tmpdir[0] != '/') return "/tmp";
  const size_t length = strnlen(tmpdir, max_temp_base_chars + 1);
  if (length > max_temp_base_chars) return "/tmp";
  for (size_t i = 0; i < length; i++)
    if (static_cast<unsigned char>(tmpdir[i]) < 0x20 || tmpdir[i] == 0x7f) return "/tmp";
  return tmpdir;
}
