// Exit signals handled on the waiting thread: status, the one-time exit, and SIGHUP/SIGTERM by mode.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <csignal>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "core/signals.h"

namespace {
// Child of a death test: threads log without pause while SIGINT arrives; the exit path must still run
// (log_lock is free for it because no handler interrupts a holder) and end with status 0.
[[noreturn]] void sigint_while_threads_log() {
  block_exit_signals();
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; t++)
    loggers.emplace_back([t] {
      for (int i = 0; i < 200000 && keep_running.load(std::memory_order_relaxed); i++)
        log_printf(LOG_INFO, "logger %d line %d", t, i);
    });
  for (auto& thread : loggers) thread.detach();
  if (!start_signal_thread(false)) _exit(3);
  kill(getpid(), SIGINT);
  kill(getpid(), SIGINT);  // a second signal while the first is handled must change nothing
  for (int i = 0; i < 1000; i++) usleep(10000);
  _exit(4);  // the exit path never ran
}
}  // namespace

TEST(SignalsThreaded, SigintWhileOtherThreadsLogExitsZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sigint_while_threads_log(), testing::ExitedWithCode(0), "");
}

TEST(SignalsThreaded, SigtermKeepsDefaultActionWithoutBackground) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        block_exit_signals();
        handle_exit_signal(SIGTERM, false);
        _exit(5);
      },
      testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalsThreaded, SigtermInBackgroundRunsExitPath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        block_exit_signals();
        handle_exit_signal(SIGTERM, true);
        _exit(5);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SignalsThreaded, SighupInBackgroundOnlyReports) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        block_exit_signals();
        handle_exit_signal(SIGHUP, true);
        fprintf(stderr, "still running\n");
        _exit(6);
      },
      testing::ExitedWithCode(6), "still running");
}

TEST(SignalsThreaded, CleanupRunsHooksInPhaseOrderOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::string order;
        register_exit_hook(exit_phase::release, [] { order += "R"; });
        register_exit_hook(exit_phase::restore, [] { order += "r"; });
        register_exit_hook([] {
          order += "2";
          fprintf(stderr, "order=%s keep_running=%d\n", order.c_str(), keep_running.load());
        });
        std::thread second([] {
          usleep(20000);
          cleanup_and_exit(9);  // the exit path is already running: this caller just waits
        });
        second.detach();
        cleanup_and_exit(7);
      },
      testing::ExitedWithCode(7), "order=rR2 keep_running=0");
}

TEST(SignalsThreaded, ProgramsStartedLaterGetDefaultSignals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child blocks like the miner does, then starts a shell the way a command runner would.
  EXPECT_EXIT(
      {
        block_exit_signals();
        const pid_t pid = fork();
        if (pid == 0) {
          reset_signals_for_exec();
          execl("/bin/sh", "sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status >&2", nullptr);
          _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
      },
      testing::ExitedWithCode(0), "SigBlk:\\s+0+\n");
  EXPECT_EXIT(
      {
        block_exit_signals();
        const pid_t pid = fork();
        if (pid == 0) {
          reset_signals_for_exec();
          // SIGPIPE is bit 13 (value 0x1000): it must not stay ignored.
          execl("/bin/sh", "sh", "-c",
                "ign=$(sed -n 's/^SigIgn:\\s*//p' /proc/self/status); "
                "[ $(( 0x$ign & 0x1000 )) -eq 0 ] && echo pipe-default >&2", nullptr);
          _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
      },
      testing::ExitedWithCode(0), "pipe-default");
}
