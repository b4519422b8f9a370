// Fallbacks for option hooks whose owners are not linked in.
#include "core/options_hooks.h"

#include "core/log.h"

// Weak so that the GPU subsystem's definition replaces it; this one serves builds without GPU code.
__attribute__((weak)) void list_gpus_for_option() {
  log_printf(LOG_WARNING, "No GPU backend is available in this build");
}
