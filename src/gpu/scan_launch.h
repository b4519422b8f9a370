// What both GPU scan loops share: the thread's stream and event, one launch with completion
// polling and error handling, the found-flag protocol, parking and the end of a loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>

#include "gpu/driver_api.h"
#include "gpu/kernels/kernel_abi.h"

struct gpu_ctx;

struct gpu_launch_geometry {
  unsigned blocks = 0;
  unsigned threads_per_block = 0;
};

// What differs between the loops' launches: the context names of the three error checks
// ("cuLaunchKernel in main loop", ...), and the debug timing line, printed every 50th launch of
// the loop's kind (its own counter).
struct gpu_error_labels {
  const char* launch;
  const char* execution;
  const char* read;
  const char* timing_line;  // printf format: GPU, milliseconds, hashes, hashes per second
  std::atomic<unsigned>* launch_count;
  const char* disabled_line;  // printf format: GPU; the device was disabled while mining
};

// Per control thread: its stream and event.
struct gpu_loop_resources {
  cu_stream stream = nullptr;
  cu_event event = nullptr;
};

// Makes the device current, creates the stream and event, sets nonces per launch to its start
// value if unset, allocates the device job block if missing and zeroes the hash counter. False
// after reporting an error (the device is then disabled).
bool gpu_loop_begin(gpu_ctx& ctx, gpu_loop_resources& resources);

// One launch of `function` over ctx.nonces_per_launch nonces from ctx.job's nonce base, waited
// for by polling. On success *hashes and *seconds hold the launch's count and duration. On a
// driver error the device is disabled (the first report only is logged) and false is returned.
bool gpu_run_launch(gpu_ctx& ctx, cu_function function, const gpu_loop_resources& resources,
                    gpu_launch_geometry geometry, const gpu_error_labels& labels, uint64_t* hashes,
                    double* seconds);

// Reads the found flag (waiting up to 500 pauses while it is 2); true with the record copied when
// a complete result is there. Clears the flag and the result either way.
bool gpu_take_result(gpu_ctx& ctx, gpu_result_record* result);

// Logs a driver error for a device under the GPU-error lock and disables it (once per device).
void gpu_report_error(int device_index, const char* file, int line, const char* what, cu_result result);

// After a launch: advances the job block's nonce base past the launch and uploads it, adds to the
// statistics and sizes the next launch; with --slow-cpu, pauses 5 ms unless a job waits.
void gpu_after_launch(gpu_ctx& ctx, int gpu_index, gpu_launch_geometry geometry, uint64_t hashes,
                      double seconds);

// One pass of a loop whose job is in place: the launch, a complete result handed to on_result
// (CPU validation and hand-off), the bookkeeping after it. Returns -1 to go on, or the value the
// loop returns (1 after an error or a disabled device, gpu_loop_time_up at the time limit), with
// everything released.
int gpu_launch_pass(gpu_ctx& ctx, int gpu_index, cu_function function, gpu_loop_resources& resources,
                    gpu_launch_geometry geometry, const gpu_error_labels& labels, time_t started,
                    const std::function<void(const gpu_result_record&)>& on_result);

// With --time-limit: whether that many seconds have passed since `started`.
bool gpu_time_limit_reached(time_t started);

// Sleeps in 10-second steps for the rest of the run (a GPU that must not be used).
[[noreturn]] void gpu_park_forever();

// End of a loop: unloads the module, destroys the stream and event, frees the mapped buffers and
// the job block. Returns 1 (the loops' error return).
int gpu_loop_end(gpu_ctx& ctx, gpu_loop_resources& resources);
