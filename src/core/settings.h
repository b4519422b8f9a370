// Every run-time setting and mode flag, in one struct: written by the main thread during start-up
// (command line, configuration file, derivations), read without locks by every thread afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Algorithm names used for display and for telling XELIS work from Hoohash work.
constexpr int algo_index_xelisv3 = 74;
constexpr int algo_index_hoohashv110 = 75;

// One GPU's clock and fan request, filled by --gpu-oc and --gpu-fan.
struct gpu_clock_record {
  int gpu_index = 0;
  int core_clock = 0;
  int mem_clock = -1;  // -1: unset
  int core_offset = 0; // 0: unset
  int fan_speed = -1;  // -1: unset
  int enabled = 0;
};

constexpr int max_gpu_clock_records = 12;
constexpr int max_backup_urls = 5;

struct miner_settings {
  // Mode flags (derived from the program name, the user name and options).
  bool gpu_mode = false;
  bool xpu_mode = false;
  bool opt_vek = false;  // Hoohash (Hoosat)
  bool pepepow_mode = false;
  bool xel_ws_solo = false;
  bool testnet_mode = false;
  bool fee_switch_mode = false;
  bool have_stratum = false;
  bool want_stratum = true;
  bool benchmark_mode = false;
  bool xel_gpu_legacy = false;
  bool blake3_gpu = false;
  bool mrr_mode = false;

  // Logging.
  bool use_syslog = false;
  bool no_color = false;
  bool opt_debug = false;
  bool opt_quiet = false;
  bool opt_protocol = false;

  // Pool and identity.
  std::string primary_url;       // as given, credentials rewritten
  std::string primary_url_copy;  // kept to return to the primary pool
  std::vector<std::string> backup_urls;
  std::string first_backup_url;
  std::string user;              // -u, unchanged
  std::string pass;              // -p
  std::string userpass;          // "user:pass" (combined credential)
  std::string wallet;            // user name up to its first '.' (or '/')
  std::string worker;            // text after that separator
  std::string submit_wallet;     // wallet copy not touched by solo sanitising
  std::string cert_file;         // --cert
  std::string tls_fingerprint;   // --tls-fingerprint (SHA-256, hex)
  bool no_tls_verify = false;    // --no-tls-verify
  std::string rpc_url;           // --rpc-url
  std::string coinbase_sig;
  std::vector<uint8_t> coinbase_script;
  bool same_stratum = false;

  // Network behaviour.
  int retries = -1;
  int retry_pause = 15;
  int timeout = 360;
  int scantime = 5;
  int stale_limit = 10;
  int rejects_to_flip = 2;
  int starvation_seconds = 30;
  bool no_gbt = false;
  bool no_getwork = false;
  bool no_redirect = false;
  bool show_diff = true;
  bool allow_double_solve = false;
  double diff_factor = 1.0;
  double max_diff = 0.0;

  // CPU mining.
  int cpu_threads = 0;  // -t (0: one per CPU)
  int cpu_priority = 2;
  uint64_t cpu_affinity = ~0ull;
  bool cpu_affinity_given = false;
  bool numa_force = false;
  bool numa_never = false;
  bool use_msr = false;
  bool dynamic_threads = false;
  int time_limit = 0;
  bool background = false;

  // API.
  std::string api_host = "127.0.0.1";
  int api_port = 4048;
  bool api_remote = false;

  // GPU.
  std::vector<int> gpu_ids;
  int gpu_cpu_threads = 0;
  bool slow_cpu = false;
  bool cpu_validate = true;
  float exp_threshold = 1.6f;
  int batch_size = 0;
  gpu_clock_record gpu_clocks[max_gpu_clock_records];
  bool fake_x = false;
  bool old_autotuner = false;
  bool reset_autotune = false;
  bool pin_gpu_threads = false;
};

extern miner_settings settings;

// The modes that may change while threads run (a pool's XELIS subscribe reply switches the miner to
// XELIS), kept apart from the settings, which are read-only once start-up is over.
struct runtime_modes {
  std::atomic<bool> xel_mode{false};
  std::atomic<int> algo_index{algo_index_xelisv3};
};
extern runtime_modes modes;

// Back to the start-up values (tests).
void runtime_modes_reset();
