// The single orderly exit path and the hooks subsystems register for it.
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"

namespace {
std::mutex hooks_lock;
std::vector<void (*)()>& exit_hooks() {
  static std::vector<void (*)()> hooks;
  return hooks;
}
}  // namespace

void register_exit_hook(void (*hook)()) {
  std::lock_guard<std::mutex> guard(hooks_lock);
  exit_hooks().push_back(hook);
}

void cleanup_and_exit(int status) {
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  keep_running.store(0, std::memory_order_relaxed);
  log_printf(LOG_WARNING, "Cleaning up, please wait ...");
  std::vector<void (*)()> hooks;
  {
    std::lock_guard<std::mutex> guard(hooks_lock);
    hooks = exit_hooks();
  }
  for (auto hook : hooks) hook();
  log_printf(LOG_WARNING, "Cleaning up, please wait ...");
  sleep(1);
  exit(status);
}
