// Per-second budget of solutions per job, one slot for the user's work and one for the fee's.
#include "net/share_flood.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/thread_annotations.h"
#include "net/pool_text.h"
#include "net/work.h"

namespace {

struct flood_slot {
  std::string job;
  time_t second = 0;
  int count = 0;
  bool warned = false;
};

annotated_mutex flood_lock;
flood_slot slots[2] GUARDED_BY(flood_lock);
std::atomic<uint64_t> dropped{0};

const std::string& job_of(const work& w) { return w.vek_job_id.empty() ? w.job_id : w.vek_job_id; }

// The slot of w, started afresh for a new job or a new second.
flood_slot& slot_for(const work& w, time_t now) REQUIRES(flood_lock) {
  flood_slot& slot = slots[w.is_devfee == 1 ? 1 : 0];
  if (slot.second != now || slot.job != job_of(w)) {
    slot.job = job_of(w);
    slot.second = now;
    slot.count = 0;
    slot.warned = false;
  }
  return slot;
}

}  // namespace

namespace {
// Counts one solution of w's job when within budget (count) or checks only (peek); over the budget
// the solution is dropped, with one warning per job and second.
bool within_budget(const work& w, bool count) {
  bool warn = false;
  std::string job;
  {
    mutex_lock guard(flood_lock);
    flood_slot& slot = slot_for(w, time(nullptr));
    if (slot.count < share_flood_per_second) {
      if (count) slot.count++;
      return true;
    }
    warn = !slot.warned;
    slot.warned = true;
    job = slot.job;
  }
  dropped.fetch_add(1);
  if (warn)
    log_printf(LOG_WARNING,
               "More than %d solutions in one second for job %s: dropping the rest of this second "
               "(is the pool difficulty far too low?)",
               share_flood_per_second, pool_text(job).c_str());
  return false;
}
}  // namespace

bool share_flood_blocked(const work& w) { return !within_budget(w, false); }

bool share_flood_admit(const work& w) { return within_budget(w, true); }

uint64_t share_flood_dropped() { return dropped.load(); }

void share_flood_reset() {
  mutex_lock guard(flood_lock);
  for (flood_slot& slot : slots) slot = flood_slot{};
}
