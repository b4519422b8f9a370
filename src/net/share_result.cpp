// share_result: counts a pool verdict, prints the share line and asks for a flip after rejects.
#include "net/share_result.h"
#include "net/connection_events.h"

#include <cstring>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "net/failover.h"
#include "net/stratum_ctx.h"
#include "net/work.h"

std::atomic<uint32_t> accepted_count{0};
std::atomic<uint32_t> rejected_count{0};
std::atomic<uint32_t> solved_count{0};
std::atomic<uint32_t> consecutive_rejects{0};
std::atomic<uint64_t> total_hashrate{0};
std::atomic<double> last_share_diff{0.0};

double miner_threads_hashrate() {
  if (!thread_hashrates || thread_count <= 0) return 0;
  mutex_lock guard(thread_hashrates_lock);
  double sum = 0;
  for (int i = 0; i < thread_count; i++) sum += thread_hashrates[i];
  return sum;
}

std::string share_acceptance_text(uint32_t accepted, uint32_t rejected) {
  const double total = static_cast<double>(accepted) + rejected;
  char text[32];
  snprintf(text, sizeof text, "%.1f%% accepted", total > 0 ? 100.0 * accepted / total : 100.0);
  return text;
}

std::string share_diff_text(const share_diff_input& in) {
  if (in.pepepow) return "PepePOW HoohashV110";
  char text[96];
  if (in.show_diff) {
    if (in.htn && in.net_diff > 0)
      snprintf(text, sizeof text, "diff %.8f / net %.8f", in.shown_diff, in.net_diff);
    else
      snprintf(text, sizeof text, "diff %.8f", in.shown_diff);
    return text;
  }
  if (in.accepted + in.rejected == 0) return "n/a";
  return share_acceptance_text(in.accepted, in.rejected);
}

std::string share_line_text(const share_line_input& in) {
  const char* label = in.accepted ? (in.no_color ? "ACCEPTED" : "\33[32m✓ ACCEPTED")
                                  : (in.no_color ? "(REJECTED)" : "\33[31m✗ REJECTED ");
  const std::string acceptance = share_acceptance_text(in.accepted_total, in.rejected_total);
  char line[512];
  if (in.xelis_algo) {
    if (in.fee_window)
      snprintf(line, sizeof line, "%s%s   (%s) [%lu total DF shares]%s\33[0m", label, "\33[38;5;214m",
               acceptance.c_str(), static_cast<unsigned long>(in.devfee_shares),
               "\33[38;5;214m (DevFee Mining Active)");
    else
      snprintf(line, sizeof line, "%s%s   (%s) [%lu shares]%s\33[0m", label, "\33[38;5;33m",
               acceptance.c_str(), static_cast<unsigned long>(in.user_shares),
               "\33[38;5;33m (User Mining Active)");
    return line;
  }
  const uint64_t fee = in.devfee_shares > in.devfee_time_credits ? in.devfee_shares - in.devfee_time_credits : 0;
  const uint64_t total = in.user_shares + fee;
  double percent = 0;
  const char* suffix = " DevFee";
  if (in.nonce_accounting) {
    const uint64_t all = in.user_attempts + in.devfee_attempts;
    percent = all ? 100.0 * static_cast<double>(in.devfee_attempts) / static_cast<double>(all) : 0;
    suffix = " of hashrate on DevFee";
  } else {
    percent = total ? 100.0 * static_cast<double>(fee) / static_cast<double>(total) : 0;
  }
  const char* colour = in.fee_window ? "\33[38;5;214m" : "\33[01;37m";
  const unsigned long total_ul = static_cast<unsigned long>(total);
  const unsigned long solved = in.solved;
  if (fee > 0)
    snprintf(line, sizeof line,
             "%s%s #%lu found! \33[36m(%s) \33[01;37m%s \33[38;5;33m[%lu shares, %.2f%%%s]", label,
             colour, solved, in.diff_text.c_str(), acceptance.c_str(), total_ul, percent, suffix);
  else if (in.accepted)
    snprintf(line, sizeof line, "%s%s #%lu found! \33[36m(%s) \33[01;37m%s \33[38;5;33m[%lu shares]",
             label, colour, solved, in.diff_text.c_str(), acceptance.c_str(), total_ul);
  else
    snprintf(line, sizeof line, "%s%s %s: \33[36m(%s) \33[01;37m%s \33[38;5;33m[%lu shares]", label,
             colour, "rejected", in.diff_text.c_str(), acceptance.c_str(), total_ul);
  return line;
}

bool reject_counts_towards_flip(const char* reason) {
  return !(reason && strcmp(reason, "Incorrect proof of work hash") == 0);
}

namespace {
double stratum_share_difficulty() {
  mutex_lock guard(stratum.work_lock);
  return stratum.sharediff;
}
}  // namespace

void share_result(bool accepted, const work* w, const char* reason, bool from_fee_connection) {
  if (settings.opt_debug) {
    log_printf(LOG_DEBUG, "share_result: result=%d, reason=%s", accepted ? 1 : 0, reason ? reason : "NULL");
    if (w)
      log_printf(LOG_DEBUG, "share_result: work->sharediff=%.8f, work->targetdiff=%.8f, work->shareratio=%.8f",
                 w->sharediff, w->targetdiff, w->shareratio);
    else
      log_printf(LOG_DEBUG, "share_result: work=NULL, using stratum.sharediff=%.8f", stratum_share_difficulty());
  }
  double shown = 0;
  if (w) {
    shown = w->sharediff;
  } else {
    shown = last_share_diff.load();
    if (shown == 0) shown = stratum_share_difficulty();
  }
  total_hashrate = static_cast<uint64_t>(miner_threads_hashrate());
  const bool fee_window = fee_window_active.load() != 0;
  const bool nonce_accounting = settings.opt_vek && !settings.fee_switch_mode;
  if (accepted) {
    accepted_count.fetch_add(1);
    consecutive_rejects = 0;
    solved_count.fetch_add(1);
    if (!settings.pepepow_mode) set_all_restart_flags();
    report_share_accepted(from_fee_connection);
  } else {
    rejected_count.fetch_add(1);
  }
  share_diff_input diff_in;
  diff_in.show_diff = settings.show_diff;
  diff_in.pepepow = settings.pepepow_mode;
  diff_in.htn = settings.opt_vek;
  diff_in.shown_diff = shown;
  diff_in.net_diff = net_diff.load();
  diff_in.accepted = accepted_count.load();
  diff_in.rejected = rejected_count.load();

  share_line_input in;
  in.accepted = accepted;
  in.no_color = settings.no_color;
  in.xelis_algo = modes.algo_index == algo_index_xelisv3;
  in.fee_window = fee_window;
  in.nonce_accounting = nonce_accounting;
  const fee_counters counts = current_fee_counters();
  in.user_shares = counts.user_shares;
  in.devfee_shares = counts.devfee_shares;
  in.devfee_time_credits = counts.devfee_time_credits;
  in.user_attempts = counts.user_attempts;
  in.devfee_attempts = counts.devfee_attempts;
  in.solved = solved_count.load();
  in.accepted_total = diff_in.accepted;
  in.rejected_total = diff_in.rejected;
  in.diff_text = share_diff_text(diff_in);
  log_printf(LOG_NOTICE, "%s", share_line_text(in).c_str());
  if (in.xelis_algo && accepted && settings.opt_vek) report_fee_check();

  if (reason) {
    log_printf(LOG_WARNING, "reject reason: %s", reason);
    if (reject_counts_towards_flip(reason)) {
      const uint32_t in_a_row = consecutive_rejects.fetch_add(1) + 1;
      if (in_a_row > static_cast<uint32_t>(settings.rejects_to_flip)) stratum_flip("submission errors");
    }
  }
}
