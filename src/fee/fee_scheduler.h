// The time-based fee scheduler of XELIS: one short fee window at a random moment of every hour.
#pragma once

#include <cstdint>

// The random numbers one scheduling uses: the window length, this hour's offset and, when this
// hour's moment has passed, the next hour's offset.
struct fee_window_draws {
  uint32_t length = 0;
  uint32_t offset = 0;
  uint32_t next_offset = 0;
};

struct fee_window_flags {
  bool test_mode = false;     // the first window opens test_lead_s after t
  bool datacentre = false;    // a data-centre GPU lengthens the window
  int64_t test_lead_s = 90;   // test mode only
  int64_t test_length_s = 0;  // test mode only: a fixed window length (0: drawn as usual)
};

struct fee_time_window {
  int64_t start = 0;
  int64_t end = 0;
};

// Window length in seconds: 41 to 49 (67 to 81 with a data-centre GPU) from one draw.
int64_t fee_window_length(uint32_t draw, bool datacentre);

// The next window for time t (seconds since the epoch) whose local hour began at hour_start:
// never in the first minute of an hour, ending before minute 59, in the next hour when this
// hour's moment is not after t.
fee_time_window fee_window_schedule(int64_t t, int64_t hour_start, const fee_window_draws& draws,
                                    const fee_window_flags& flags);

// Start of the local-time hour that holds t.
int64_t fee_local_hour_start(int64_t t);

// What a pass of the scheduler does at time t. A window missed as a whole (the process slept
// through it) is replaced by the next one.
enum class fee_window_step { none, enter, leave, reschedule };
fee_window_step fee_window_decide(int64_t t, bool in_window, const fee_time_window& window);

// Starts the scheduler thread once (true when it runs). DEVFEE_SOLO_TEST=1 selects test mode.
bool start_fee_scheduler();

// Start-up step after the fee connection thread: starts the scheduler for XELIS pool or solo
// mining when this build pays a fee (not on testnets, not in benchmarks).
void start_fee_scheduler_step();
