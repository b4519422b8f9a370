// The decisions of start-up as plain functions: coin from the user name, the solo wallet, thread layout.
#pragma once

#include <string>

enum class user_coin { unknown, xelis, xelis_testnet, hoosat, hoosat_testnet };

// The coin named by the user name's prefix ("xel:", "xet:", "hoosat:", "hoosattest:"; case-sensitive).
user_coin coin_from_user_name(const std::string& user);

// Applies the user name's coin to the settings and logs it (builds the fee identity for Hoosat).
void decide_coin_from_user();

// True when a coin is selected (Hoohash, XELIS or PEPEPOW); otherwise start-up stops with status 2.
bool algo_selected();

// The XELIS solo wallet: "xel:" kept, the address up to the first '.', and the worker's safe characters.
struct solo_wallet {
  bool changed = false;  // false when there was nothing to sanitise
  std::string wallet;
  std::string worker;  // letters, digits, '_' and '-' after the '.', at most 31
};
solo_wallet sanitize_solo_wallet(const std::string& wallet_field, const std::string& user);

// Threads the XELIS memory check plans for: -t when positive, else trunc(cpus * 1.5).
int xel_memory_threads(int cpu_threads_option, int cpus);

struct thread_plan_input {
  int cpu_threads_option = 0;  // -t (0: one per CPU)
  int cpus = 1;
  bool xel_mode = false, benchmark = false, xel_gpu_legacy = false, dynamic_threads_option = false;
  bool gpu_mode = false, xpu_mode = false, opt_vek = false, pepepow = false;
  int gpu_count = 0;
  int gpu_cpu_threads_option = 0;
};

struct thread_plan {
  bool threads_given = false;
  bool dynamic_scaling = false;   // XELIS run-time scaling with an idle reserve
  int dynamic_total = 0;          // miner threads including the reserve
  int thread_count = 0;
  int gpu_thread_count = 0;
  int cpu_thread_count = 0;
  int gpu_cpu_threads = 0;        // --gpu-cpu-threads after the xpu default
  bool gpu_cpu_threads_defaulted = false;
  bool gpu_cpu_threads_ignored = false;  // given for a coin without CPU threads in GPU mode
};
thread_plan plan_threads(const thread_plan_input& in);

// Statistics are allowed when the password contains "stats" or the user is exactly "benchmark".
bool stats_allowed_for(const std::string& user, const std::string& pass);
