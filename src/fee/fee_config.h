// Fee settings of this build (payout addresses, default pools, candidate list), each overridable by
// an environment variable so packagers and tests can point the fee elsewhere.
#pragma once

#include <functional>
#include <string>

struct fee_config {
  std::string address_hoosat;
  std::string address_pepepow;
  std::string address_pepepow_test;
  std::string address_xelis;
  std::string url_hoosat;  // full stratum URL of the default pool, empty when no host is set
  std::string url_pepepow;
  std::string url_pepepow_test;
  std::string url_xelis;
  std::string list_base;          // "https://host:port" of the candidate-list server, or empty
  std::string ca_file;            // extra trust for the list download (empty: system store only)
  int pepepow_keepalive_s = 180;  // PEPEPOW fee keep-alive interval
  int xelis_keepalive_s = 120;    // XELIS fee keep-alive interval
  int window_limit_s = 1800;      // Hoosat window time limit
  int job_poll_ms = 500;          // PEPEPOW window start: wait between looks for a fee job
};

// Reads the build settings and applies overrides found through lookup (getenv in production):
//   VEK_FEE_ADDRESS_HOOSAT, VEK_FEE_ADDRESS_PEPEPOW, VEK_FEE_ADDRESS_PEPEPOW_TEST,
//   VEK_FEE_ADDRESS_XELIS VEK_FEE_URL_HOOSAT, VEK_FEE_URL_PEPEPOW, VEK_FEE_URL_PEPEPOW_TEST,
//   VEK_FEE_URL_XELIS (whole URLs) VEK_FEE_LIST_URL ("https://host[:port]"), VEK_FEE_CA_FILE
//   VEK_FEE_PEPEPOW_KEEPALIVE, VEK_FEE_XELIS_KEEPALIVE, VEK_FEE_WINDOW_LIMIT (seconds, positive)
//   VEK_FEE_JOB_POLL_MS (milliseconds, positive)
// A variable that is set, even to an empty value, replaces the build setting.
fee_config load_fee_config(const std::function<const char*(const char*)>& lookup);

// The process's fee settings, loaded from the environment on first use.
const fee_config& fee_settings();
