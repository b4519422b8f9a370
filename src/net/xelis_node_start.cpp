// Start-up and shutdown steps of the node client in solo mining.
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "net/xelis_node.h"

namespace {
void close_at_exit() {
  log_printf(LOG_INFO, "Cleaning up XELIS WebSocket client");
  xelis_ws_close();
}
}  // namespace

bool xelis_ws_start_step() {
  log_printf(LOG_INFO, "Initializing XELIS WebSocket SOLO client");
  if (!xelis_ws_init(settings.primary_url, settings.user)) {
    log_printf(LOG_ERR, "Failed to initialize XELIS WebSocket client");
    return false;
  }
  if (!xelis_ws_connect()) {
    log_printf(LOG_ERR, "Failed to connect to XELIS node via WebSocket");
    return false;
  }
  if (!xelis_ws_start_receiver()) {
    log_printf(LOG_ERR, "Failed to start XELIS WebSocket receiver thread");
    xelis_ws_close();
    return false;
  }
  register_exit_hook(exit_phase::release, close_at_exit);
  log_printf(LOG_INFO, "XELIS WebSocket SOLO client started successfully");
  return true;
}
