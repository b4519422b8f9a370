// The start-up summary block: one line per subsystem saying what runs, or that it is disabled and
// why. Built by a pure function from a description of the run, so every line can be tested.
#pragma once

#include <string>
#include <vector>

enum class summary_coin { hoosat, xelis, pepepow };

// What start-up decided, gathered once the settings are final and before any thread starts.
struct startup_description {
  summary_coin coin = summary_coin::hoosat;
  std::string algo;       // display name of the algorithm ("hoohashv110")
  bool gpu_mode = false;  // GPU-named program (vek_gpu, vek_xpu)
  bool testnet = false;
  bool benchmark = false;

  // CPU
  int cpu_threads = 0;          // CPU scanning threads started now
  int cpu_reserve_threads = 0;  // idle reserve of the dynamic scaling
  std::string cpu_hash_path;    // implementation in use ("avx2, 4 lanes")
  std::string cpu_features;     // instruction sets found on this CPU ("SSE4.1 AVX2 AVX-512F")

  // GPU
  std::vector<int> gpu_devices;  // CUDA device indexes selected

  // Pools
  bool want_stratum = true;    // false with --no-stratum
  bool xel_solo_node = false;  // XELIS solo mining on a node's websocket
  std::string pool_url;        // primary, without credentials
  int backup_pools = 0;

  // TLS
  std::string tls_library;       // "OpenSSL 3.0.11"
  bool user_pool_tls = false;    // a user pool or the node is reached over TLS
  bool fee_pool_tls = false;     // the fee pool of this build is reached over TLS
  std::string cert_file;         // --cert
  bool tls_fingerprint = false;  // --tls-fingerprint given
  bool no_tls_verify = false;    // --no-tls-verify

  // Fee
  bool fee_address = false;  // this build (or its environment) has a payout address for the coin
  bool fee_switch_mode = false;  // share windows instead of the nonce split

  // API
  int api_port = 0;
  std::string api_listen;   // address the API binds; empty when the allowed list is empty
  std::string api_allowed;  // the allowed-client list as given
  bool api_remote = false;
};

// The block's lines, header first, without colours or a trailing newline.
std::vector<std::string> format_startup_summary(const startup_description& run);

// The lines of the live run, logged at start-up (after the thread layout, before threads start).
startup_description describe_startup();
void log_startup_summary();
