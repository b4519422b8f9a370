// The table of what option handling asks of other subsystems.
#include "core/options_hooks.h"

#include "core/log.h"

namespace {
// Written once during start-up before any other thread exists, read-only afterwards.
option_hooks hooks;
}  // namespace

void set_option_hooks(const option_hooks& table) { hooks = table; }

void run_list_gpus_hook() {
  if (hooks.list_gpus)
    hooks.list_gpus();
  else
    log_printf(LOG_WARNING, "No GPU backend is available in this build");
}

void run_hoosat_chosen_hook() {
  if (hooks.hoosat_chosen) hooks.hoosat_chosen();
}
