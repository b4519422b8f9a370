// The table of listeners behind the connection events.
#include "net/connection_events.h"

namespace {
// Written during start-up before any connection thread exists, read-only afterwards.
connection_events events;
}  // namespace

void set_connection_events(const connection_events& table) { events = table; }

void report_share_accepted(bool from_fee_connection) {
  if (events.share_accepted) events.share_accepted(from_fee_connection);
}
void report_fee_check() {
  if (events.fee_check) events.fee_check();
}
void report_user_pool_changed() {
  if (events.user_pool_changed) events.user_pool_changed();
}
void report_user_job_saved(const work& w) {
  if (events.user_job_saved) events.user_job_saved(w);
}
void report_nonce_mode_user_job(const work& w) {
  if (events.nonce_mode_user_job) events.nonce_mode_user_job(w);
}
void report_periodic() {
  if (events.periodic) events.periodic();
}
fee_counters current_fee_counters() { return events.counters ? events.counters() : fee_counters{}; }
