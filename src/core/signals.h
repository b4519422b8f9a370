// SIGINT, SIGTERM and SIGHUP reach one waiting thread, so the exit path never runs in a signal handler.
#pragma once

#include <atomic>
#include <cstdint>

// Set by the first exit signal so that a second one does nothing.
extern std::atomic<uint8_t> exiting;

// Blocks the exit signals in the calling thread and so in every thread it starts later, and ignores
// SIGPIPE (a pool that drops the line must not end the miner). First thing the main thread does.
void block_exit_signals();

// Starts the thread that waits for the exit signals and acts on them. background: SIGTERM runs the
// exit path and SIGHUP is only reported; otherwise both keep their default action. False on failure.
bool start_signal_thread(bool background);
// Stops that thread between two waits (signals stay blocked and pending meanwhile), so that the
// process can fork from a single thread.
void stop_signal_thread();

// Start-up calls this once the settings are final. The signal thread runs from the start of
// start-up; a signal handled after this call sees every setting as written (the handler's read of
// the flag orders it after the writes).
void publish_settings_to_signal_thread();

// What one delivered signal does (called on the signal thread; never from a handler).
void handle_exit_signal(int signal_number, bool background);

// For a forked child about to exec another program: unblocks the exit signals and gives SIGPIPE back
// its default action, which would otherwise pass to the new program. Async-signal-safe.
void reset_signals_for_exec();
