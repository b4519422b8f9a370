// The exit signals are blocked in every thread and taken by one thread with sigwait, so the exit path
// runs as ordinary code that may log, take locks and sleep.
#include "core/signals.h"

#include <csignal>
#include <pthread.h>

#include "core/log.h"
#include "core/runtime.h"

std::atomic<uint8_t> exiting{0};

namespace {
std::atomic<bool> settings_published{false};

sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The action the signal would have had without us: end the process by that signal, no cleanup.
[[noreturn]] void default_action(int signal_number) {
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  terminate_process(128 + signal_number);  // not reached: the default action ends the process
}

// The running signal thread, so that it can be stopped before a fork (only the main thread touches it).
pthread_t running_thread;
bool thread_running = false;

void* signal_thread(void* argument) {
  const bool background = argument != nullptr;
  const sigset_t set = exit_signal_set();
  // It may be cancelled only while it waits: never in the middle of the exit path.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  for (;;) {
    int signal_number = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    const int waited = sigwait(&set, &signal_number);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (waited != 0) continue;
    handle_exit_signal(signal_number, background);
  }
  return nullptr;
}
}  // namespace

void block_exit_signals() {
  const sigset_t set = exit_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void reset_signals_for_exec() {
  const sigset_t set = exit_signal_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_DFL);
}

bool start_signal_thread(bool background) {
  pthread_t thread;
  // The flag travels as a non-null pointer so no allocation is needed.
  static int background_marker = 1;
  void* argument = background ? &background_marker : nullptr;
  if (pthread_create(&thread, nullptr, signal_thread, argument) != 0) return false;
  running_thread = thread;
  thread_running = true;
  return true;
}

void stop_signal_thread() {
  if (!thread_running) return;
  pthread_cancel(running_thread);
  pthread_join(running_thread, nullptr);
  thread_running = false;
}

void publish_settings_to_signal_thread() { settings_published.store(true, std::memory_order_release); }

void handle_exit_signal(int signal_number, bool background) {
  // Pairs with publish_settings_to_signal_thread: once start-up is over, the exit path below reads
  // settings written before it. (A signal during start-up acts on the settings as they are then.)
  (void)settings_published.load(std::memory_order_acquire);
  switch (signal_number) {
    case SIGHUP:
      if (!background) default_action(SIGHUP);
      log_printf(LOG_WARNING, "SIGHUP received");
      return;
    case SIGINT:
    case SIGTERM:
      // Once the exit path runs, these signals are ignored.
      if (exit_in_progress()) return;
      if (signal_number == SIGTERM && !background) default_action(SIGTERM);
      if (exiting.exchange(1)) return;
      log_printf(LOG_WARNING, signal_number == SIGINT ? "SIGINT received, exiting"
                                                      : "SIGTERM received, exiting");
      cleanup_and_exit(0);
    default:
      return;
  }
}
