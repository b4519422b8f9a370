// The one way the GPU engine runs NVIDIA's command-line tools (nvidia-smi, nvidia-settings, X,
// Xorg, nvtool, nvctl): an argument vector looked up on PATH and started directly, never through
// a shell, so no text from outside ever becomes part of a command line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

struct tool_result {
  bool started = false;  // false: the program could not be started (not found, not executable)
  int error = 0;         // when not started: the system error
  int status = -1;       // exit status; 128 + the signal when a signal ended it
  std::string output;    // standard output and standard error together, at most the bytes asked
};

// A tool that has not ended after this long is killed (a hung driver tool must not hold up the
// preparation of the GPUs for ever).
constexpr int tool_time_limit_seconds = 60;

// Runs argv (argv[0] found on PATH) with standard input from /dev/null, keeping at most keep_bytes
// of its output (the rest is read and dropped), and waits for it.
tool_result tool_run(const std::vector<std::string>& argv, size_t keep_bytes);

// Runs argv with its output discarded; the exit status, or 127 when it could not be started (what
// a shell reports for a command it cannot find).
int tool_run_quiet(const std::vector<std::string>& argv);

// Starts argv in the background in a process group of its own, output discarded; its process id,
// or -1 when it could not be started. The caller owns the child: it must stop and reap it.
pid_t tool_start_background(const std::vector<std::string>& argv);

// A command that changes driver settings needs root: as root it runs as is, otherwise through
// "sudo -n" (never a password prompt, which would hang the miner).
std::vector<std::string> tool_privileged(std::vector<std::string> argv, bool running_as_root);
bool tool_running_as_root();

// The command as it is shown in the log: the arguments separated by single spaces.
std::string tool_command_text(const std::vector<std::string>& argv);

// Every tool started after this call sees DISPLAY set to display (the dummy X server's). Only the
// children's environment changes: the process's own is never written while threads run.
void tool_set_display(const std::string& display);
