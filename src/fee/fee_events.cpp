// The fee module's answers to the connection events.
#include "fee/fee_events.h"

#include "core/settings.h"
#include "fee/fee_window.h"
#include "fee/nonce_scan.h"
#include "net/connection_events.h"
#include "net/work.h"

namespace {

void user_pool_changed() {
  // A fee connection that shares the user's server follows it to the new pool.
  if (settings.same_stratum) fee_shared.fee_reconnect = 1;
}

void user_job_saved(const work& w) REQUIRES(current_work_lock) { fee_shared.saved_user_work = w; }

fee_counters counters() {
  fee_counters c;
  c.user_shares = fee_shared.user_shares.load();
  c.devfee_shares = fee_shared.devfee_shares.load();
  c.devfee_time_credits = fee_shared.devfee_time_credits.load();
  c.user_attempts = fee_shared.user_nonce_attempts.load();
  c.devfee_attempts = fee_shared.devfee_nonce_attempts.load();
  return c;
}

}  // namespace

void fee_listen_to_connections(connection_events& events) {
  events.share_accepted = devfee_credit_accepted_share;
  events.fee_check = devfee_switch_check;
  events.user_pool_changed = user_pool_changed;
  events.user_job_saved = user_job_saved;
  events.nonce_mode_user_job = nonce_mode_publish_user_work;
  events.counters = counters;
}
