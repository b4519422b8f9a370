// The single orderly exit path and the hooks subsystems register for it.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "core/thread_annotations.h"
#include "core/msr.h"
#include "core/runtime.h"
#include "core/settings.h"

namespace {
annotated_mutex hooks_lock;
struct exit_hook {
  exit_phase phase;
  void (*run)();
};
std::vector<exit_hook>& exit_hooks() {
  static std::vector<exit_hook> hooks;
  return hooks;
}
std::atomic<bool> exit_started{false};

void run_hooks(exit_phase phase) {
  std::vector<exit_hook> hooks;
  {
    mutex_lock guard(hooks_lock);
    hooks = exit_hooks();
  }
  for (const exit_hook& hook : hooks)
    if (hook.phase == phase) hook.run();
}
}  // namespace

void register_exit_hook(exit_phase phase, void (*hook)()) {
  mutex_lock guard(hooks_lock);
  exit_hooks().push_back({phase, hook});
}

bool exit_in_progress() { return exit_started.load(); }

void terminate_process(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

void cleanup_and_exit(int status) {
  // Only the first caller cleans up; any other thread waits here until the process ends.
  if (exit_started.exchange(true)) {
    for (;;) pause();
  }
  keep_running.store(0, std::memory_order_relaxed);
  log_printf(LOG_WARNING, "Cleaning up, please wait ...");
  if (settings.use_msr) restore_msrs();
  run_hooks(exit_phase::restore);
  log_printf(LOG_WARNING, "Cleaning up, please wait ...");
  sleep(1);
  run_hooks(exit_phase::release);
  terminate_process(status);
}
