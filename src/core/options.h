// Command-line parsing, the option dispatcher shared with the JSON configuration, and config discovery.
#pragma once

#include <string>

// Identifiers of options that have no short letter (short options dispatch on their letter).
enum option_id : int {
  opt_id_api_remote = 1000,
  opt_id_benchmark,
  opt_id_cputest,
  opt_id_cert,
  opt_id_coinbase_addr,
  opt_id_coinbase_sig,
  opt_id_cpu_affinity,
  opt_id_cpu_priority,
  opt_id_no_color,
  opt_id_no_gbt,
  opt_id_no_getwork,
  opt_id_no_longpoll,
  opt_id_no_redirect,
  opt_id_no_stratum,
  opt_id_no_extranonce,
  opt_id_max_temp,
  opt_id_max_diff,
  opt_id_max_rate,
  opt_id_stale_limit,
  opt_id_randomize,
  opt_id_show_diff,
  opt_id_hide_diff,
  opt_id_max_log_rate,
  opt_id_use_gpu,
  opt_id_async_gpu,
  opt_id_list_gpu,
  opt_id_use_msr,
  opt_id_gpu_id,
  opt_id_gpu_cpu_threads,
  opt_id_slow_cpu,
  opt_id_no_cpu_validate,
  opt_id_allow_double_solve,
  opt_id_rpc_url,
  opt_id_exp_threshold,
  opt_id_batch_size,
  opt_id_gpu_oc,
  opt_id_gpu_fan,
  opt_id_fake_x,
  opt_id_same_stratum,
  opt_id_mclock,
  opt_id_stage3_threads,
  opt_id_lut_size,
  opt_id_numa,
  opt_id_numa_never,
  opt_id_detail_timing,
  opt_id_blake3gpu,
  opt_id_bench,
  opt_id_time_limit,
  opt_id_cpu_threads_ignore,
  opt_id_old_autotuner,
  opt_id_mrr,
  opt_id_reset_autotune,
  opt_id_xel,
  opt_id_dynamic_threads,
  opt_id_devfee_mode,
  opt_id_pin_gpu_threads,
  opt_id_rejects_to_flip,
  opt_id_starvation_seconds,
  opt_id_pepepow,
  opt_id_userpass,
  opt_id_tls_fingerprint,
  opt_id_no_tls_verify,
};

// Parses argv into `settings`. With no arguments at all prints the usage text and exits 0.
// Safe to call again (second pass after a configuration file): later values override earlier ones.
void parse_command_line(int argc, char** argv);

// Applies one option. id is a short letter, an option_id, or '?' for an unknown option. argument may
// be edited in place (passwords are hidden); argv is null when the call comes from a JSON file.
// Returns, or ends the process for help, version, listings and rejected values.
void apply_option(int id, char* argument, char** argv);

// The configuration file searched for when no URL was given: "$HOME/.rigwork/rigwork-conf.json",
// else "rigwork-conf.json" beside the program. Returns the first that exists, or "" when none does.
std::string find_config_file(const char* argv0);

// Start-up step after the first parse: unless --benchmark or a primary URL was given, applies the
// discovered configuration file and parses the command line again so that it overrides the file.
// Returns true when a file was applied.
bool load_discovered_config(int argc, char** argv);

// Back to built-in defaults (settings and the parser's own memory); for tests.
void reset_options_state();
