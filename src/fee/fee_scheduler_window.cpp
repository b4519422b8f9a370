// Window arithmetic of the time-based fee scheduler, as plain functions.
#include <ctime>

#include "fee/fee_scheduler.h"

namespace {
constexpr int64_t base_seconds = 45;
constexpr int64_t datacentre_base_seconds = 74;
// Every window lies between minute 1 and minute 59 of its hour.
constexpr int64_t usable_span = 3480;
// The 60 s margin keeps every window out of the first minute of its hour.
constexpr int64_t hour_margin = 60;
constexpr int64_t hour = 3600;
}  // namespace

int64_t fee_window_length(uint32_t draw, bool datacentre) {
  const int64_t base = datacentre ? datacentre_base_seconds : base_seconds;
  // Integer division: 45*103/1024 = 4, giving lengths 41 to 49; 74*103/1024 = 7, giving 67 to 81.
  const int64_t spread = base * 103 / 1024;
  return base - spread + static_cast<int64_t>(draw % static_cast<uint32_t>(2 * spread + 1));
}

fee_time_window fee_window_schedule(int64_t t, int64_t hour_start, const fee_window_draws& draws,
                                    const fee_window_flags& flags) {
  int64_t length = fee_window_length(draws.length, flags.datacentre);
  if (flags.test_mode) {
    if (flags.test_length_s > 0) length = flags.test_length_s;
    return {t + flags.test_lead_s, t + flags.test_lead_s + length};
  }
  // Offsets stay below 3480 minus the length, so the latest end is hour_start+3539, still inside
  // minute 58.
  const uint32_t modulus = static_cast<uint32_t>(usable_span - length);
  const int64_t r = draws.offset % modulus;
  fee_time_window w{hour_start + r + hour_margin, hour_start + r + length + hour_margin};
  // Once this hour's moment is not after t, next_offset places the window one hour later.
  if (w.start > t) return w;
  const int64_t next = draws.next_offset % modulus;
  return {hour_start + next + hour + hour_margin, hour_start + next + length + hour + hour_margin};
}

int64_t fee_local_hour_start(int64_t t) {
  const time_t now = static_cast<time_t>(t);
  struct tm local;
  // If the local time cannot be computed, the UTC hour boundary is used instead.
  if (!localtime_r(&now, &local)) return t - t % hour;
  local.tm_min = 0;
  local.tm_sec = 0;
  // -1 lets mktime decide daylight saving for the hour start itself.
  local.tm_isdst = -1;
  const time_t start = mktime(&local);
  return start == static_cast<time_t>(-1) ? t - t % hour : static_cast<int64_t>(start);
}

fee_window_step fee_window_decide(int64_t t, bool in_window, const fee_time_window& window) {
  if (in_window) return t >= window.end ? fee_window_step::leave : fee_window_step::none;
  // Not in a window but past its end means the whole window was missed.
  if (t >= window.end) return fee_window_step::reschedule;
  return t >= window.start ? fee_window_step::enter : fee_window_step::none;
}
