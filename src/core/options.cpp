// The command-line parser and `apply_option`, the one dispatcher behind both options and JSON keys.
#include "core/options.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/options_hooks.h"
#include "core/options_internal.h"
#include "core/options_table.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/usage.h"

namespace {

const char gpu_experimental[] = "GPU support is experimental, you will still needs lots of CPU";

// getopt keeps optopt from its last error even after later successes, so the parser records it
// for the call it belongs to.
int unknown_option_letter = 0;

void report_unknown_option(char** argv) {
  if (argv == nullptr) {
    log_printf(LOG_ERR, "Ignoring unknown option");
  } else if (unknown_option_letter > 0 && unknown_option_letter < 128 && isprint(unknown_option_letter)) {
    log_printf(LOG_ERR, "Ignoring unknown option '-%c'", unknown_option_letter);
  } else if (optind > 0) {
    log_printf(LOG_ERR, "Ignoring unknown option '%s'", argv[optind - 1]);
  } else {
    log_printf(LOG_ERR, "Ignoring unknown option");
  }
}

// A factor of 0 (or one that is not a number) would make every share target meaningless.
double nonzero_factor(const char* argument) {
  double value = option_real(argument);
  if (value == 0.0) usage_error();
  return value;
}

bool file_exists(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

[[noreturn]] void print_and_exit(void (*printer)(FILE*)) {
  printer(stdout);
  exit(0);
}

void apply_thread_options(int id, const char* argument) {
  switch (id) {
    case 't':
      settings.cpu_threads = static_cast<int>(option_integer(argument, 0, 9999));
      break;
    case opt_id_cpu_threads_ignore: {
      int ignored = static_cast<int>(option_integer(argument, 0, 9999));
      // Never 0 or less: 0 would mean one thread per CPU, the opposite of what was asked.
      settings.cpu_threads = cpu_count - ignored > 0 ? cpu_count - ignored : 1;
      log_printf(LOG_DEBUG, "Reduce CPU threads by %d to %d", ignored, settings.cpu_threads);
      break;
    }
    case opt_id_gpu_cpu_threads:
      settings.gpu_cpu_threads = static_cast<int>(option_integer(argument, 0, 9999));
      settings.xpu_mode = true;
      log_printf(LOG_INFO, "Configured %d extra CPU mining threads for GPU mode",
                 settings.gpu_cpu_threads);
      break;
    case opt_id_cpu_priority:
      settings.cpu_priority = static_cast<int>(option_integer(argument, 0, 5));
      break;
    case opt_id_time_limit:
      settings.time_limit = static_cast<int>(option_integer(argument, 0, 0x7fffffff));
      break;
    case opt_id_cpu_affinity:
      apply_cpu_affinity_option(argument);
      break;
  }
}

void apply_network_numbers(int id, const char* argument) {
  switch (id) {
    case 'r': settings.retries = static_cast<int>(option_integer(argument, -1, 9999)); break;
    case 'R': settings.retry_pause = static_cast<int>(option_integer(argument, 1, 9999)); break;
    case 's': settings.scantime = static_cast<int>(option_integer(argument, 1, 9999)); break;
    case 'T': settings.timeout = static_cast<int>(option_integer(argument, 1, 99999)); break;
    case opt_id_stale_limit:
      settings.stale_limit = static_cast<int>(option_integer(argument, -1, 64));
      break;
    case opt_id_rejects_to_flip:
      settings.rejects_to_flip = static_cast<int>(option_integer(argument, 1, 9999));
      log_printf(LOG_INFO, "%d failures in a row needed to trigger stratum flip",
                 settings.rejects_to_flip);
      break;
    case opt_id_starvation_seconds:
      settings.starvation_seconds = static_cast<int>(option_integer(argument, 5, 9999));
      log_printf(LOG_INFO, "%d seconds of no jobs needed to trigger stratum flip",
                 settings.starvation_seconds);
      break;
    case 'f': settings.diff_factor = nonzero_factor(argument); break;
    case 'm': settings.diff_factor = 1.0 / nonzero_factor(argument); break;
    case opt_id_max_diff: settings.max_diff = option_real(argument); break;
  }
}

// Options that only switch a flag, some with a notice; returns false when id is not one of them.
bool apply_flag_option(int id) {
  switch (id) {
    case 'B': settings.background = true; settings.no_color = true; return true;
    case 'S': settings.use_syslog = true; settings.no_color = true; return true;
    case 'D': settings.opt_debug = true; return true;
    case 'q': settings.opt_quiet = true; return true;
    case 'P': settings.opt_protocol = true; return true;
    case opt_id_no_color: settings.no_color = true; return true;
    case opt_id_api_remote: settings.api_remote = true; return true;
    case opt_id_benchmark:
      settings.benchmark_mode = true;
      settings.want_stratum = false;
      settings.have_stratum = false;
      return true;
    case opt_id_no_gbt: settings.no_gbt = true; return true;
    case opt_id_no_getwork: settings.no_getwork = true; return true;
    case opt_id_no_redirect: settings.no_redirect = true; return true;
    case opt_id_no_stratum: settings.want_stratum = false; return true;
    case opt_id_show_diff: settings.show_diff = true; return true;
    case opt_id_hide_diff: settings.show_diff = false; return true;
    case opt_id_no_tls_verify: settings.no_tls_verify = true; return true;
    case opt_id_async_gpu:
      log_printf(LOG_WARNING, "ASYNC GPU support is experimental!!");
      settings.xel_gpu_legacy = true;
      return true;
    case opt_id_use_msr:
      log_printf(LOG_WARNING, "MSR support is experimental");
      settings.use_msr = true;
      return true;
    case opt_id_slow_cpu:
      log_printf(LOG_WARNING, "Enabling slow cpu mode, WILL reduce your GPU hashrate.  Use only on "
                              "systems where  GPUs > CPU cores X2 ");
      settings.slow_cpu = true;
      return true;
    case opt_id_no_cpu_validate:
      log_printf(LOG_WARNING, "Disabling CPU validation will result in more bridge level rejects");
      settings.cpu_validate = false;
      return true;
    case opt_id_allow_double_solve:
      log_printf(LOG_WARNING,
                 "Enabling double solutions will result in more bridge level rejects in solo mode");
      settings.allow_double_solve = true;
      return true;
    case opt_id_fake_x:
      log_printf(LOG_WARNING, "Enabling dummy X Server (for overclocking)");
      settings.fake_x = true;
      return true;
    case opt_id_numa:
      log_printf(LOG_WARNING, "NUMA memory allocation may actually slow things down - please benchmark");
      settings.numa_force = true;
      return true;
    case opt_id_numa_never:
      log_printf(LOG_WARNING, "Totally disabling NUMA awareness");
      settings.numa_never = true;
      return true;
    case opt_id_old_autotuner:
      log_printf(LOG_WARNING, "Fast Autotuning may reduce hashrate");
      settings.old_autotuner = true;
      return true;
    case opt_id_reset_autotune:
      log_printf(LOG_WARNING, "Will retune - please be patient");
      settings.reset_autotune = true;
      return true;
    case opt_id_xel:
      log_printf(LOG_WARNING, "XELIS enabled by --xel ");
      modes.xel_mode = true;
      return true;
    case opt_id_dynamic_threads:
      log_printf(LOG_WARNING, "Dynamic threads analysis will run, despite user specified threads");
      settings.dynamic_threads = true;
      return true;
    case opt_id_pin_gpu_threads:
      log_printf(LOG_WARNING, "Pinning GPU control threads is not generally needed now");
      settings.pin_gpu_threads = true;
      return true;
  }
  return false;
}

// Retired GPU switches that only report themselves (two of them still set a legacy flag).
bool apply_retired_gpu_option(int id, const char* argument) {
  switch (id) {
    case opt_id_mclock:
      log_printf(LOG_WARNING, "%s", gpu_experimental);
      log_printf(LOG_WARNING, "Trying to lock Memory clock");
      return true;
    case opt_id_detail_timing:
      log_printf(LOG_WARNING, "%s", gpu_experimental);
      log_printf(LOG_WARNING, "Trying to lock Core clock");
      return true;
    case opt_id_blake3gpu:
      log_printf(LOG_WARNING, "%s", gpu_experimental);
      log_printf(LOG_WARNING, "Doing Final Blake3 only on GPU");
      settings.blake3_gpu = true;
      return true;
    case opt_id_bench:
      log_printf(LOG_WARNING, "%s", gpu_experimental);
      log_printf(LOG_WARNING, "Starting Benchmark");
      settings.xel_gpu_legacy = true;
      return true;
    case opt_id_stage3_threads:
      log_printf(LOG_INFO, "Setting Stage3 threads to %d", static_cast<int>(strtol(argument, nullptr, 10)));
      return true;
    case opt_id_lut_size:
      log_printf(LOG_WARNING, "LUT SUPPORT IS EXPERIMENTAL allocating %d MB of RAM to the LUT",
                 static_cast<int>(strtol(argument, nullptr, 10)));
      return true;
  }
  return false;
}

void apply_coin_option(int id) {
  switch (id) {
    case opt_id_mrr:
      log_printf(LOG_WARNING, "MRR compatablity mode enabled");
      settings.opt_vek = true;
      modes.algo_index = algo_index_hoohashv110;
      run_hoosat_chosen_hook();
      settings.mrr_mode = true;
      break;
    case opt_id_pepepow:
      log_printf(LOG_INFO, "\033[32mPEPEPOW enabled by --pepepow");
      settings.pepepow_mode = true;
      modes.algo_index = algo_index_hoohashv110;
      settings.starvation_seconds = 180;
      break;
    case opt_id_same_stratum:
      if (settings.mrr_mode)
        log_printf(LOG_WARNING, "Same stratum not possible in MRR mode");
      else
        settings.same_stratum = true;
      break;
  }
}

void apply_text_option(int id, char* argument, char** argv) {
  switch (id) {
    case 'a':
      log_printf(LOG_WARNING, "It is not longer possible to specify the algo ignoring -a parameter: '%s'",
                 argument);
      break;
    case 'b': apply_api_bind_option(argument); break;
    case 'c': apply_config_option(argument); break;
    case 'o': apply_primary_url_option(argument); break;
    case 'O': apply_backup_url_option(argument, argv != nullptr); break;
    case 'u': apply_user_option(argument); break;
    case 'p': apply_pass_option(argument, argv != nullptr); break;
    case opt_id_cert: settings.cert_file = argument; break;
    case opt_id_tls_fingerprint: apply_tls_fingerprint_option(argument); break;
    case opt_id_coinbase_addr: apply_coinbase_addr_option(argument); break;
    case opt_id_coinbase_sig:
      if (strlen(argument) > 100) {
        fprintf(stderr, "coinbase signature too long\n");
        usage_error();
      }
      settings.coinbase_sig = argument;
      break;
    case opt_id_rpc_url: apply_rpc_url_option(argument); break;
    case opt_id_gpu_id: apply_gpu_id_option(argument); break;
    case opt_id_gpu_oc: apply_gpu_oc_option(argument); break;
    case opt_id_gpu_fan: apply_gpu_fan_option(argument); break;
    case opt_id_exp_threshold: apply_exp_threshold_option(argument); break;
    case opt_id_batch_size: apply_batch_size_option(argument); break;
    case opt_id_devfee_mode: apply_devfee_mode_option(argument); break;
  }
}

// Options that end the process at once.
void apply_exiting_option(int id) {
  switch (id) {
    case 'h': print_and_exit(print_usage);
    case 'V': print_and_exit(print_version);
    case opt_id_cputest:
      printf("\033[01;37mCPU HASH ON EMPTY BUFFER RESULTS:\033[0m\n\n");
      fflush(stdout);
      exit(0);
    case opt_id_list_gpu:
      log_printf(LOG_WARNING, "%s", gpu_experimental);
      run_list_gpus_hook();
      cleanup_and_exit(102);
  }
}

}  // namespace

void apply_option(int id, char* argument, char** argv) {
  char empty[] = "";
  if (argument == nullptr) argument = empty;
  modes.algo_index = algo_index_xelisv3;
  if (apply_flag_option(id) || apply_retired_gpu_option(id, argument)) return;
  switch (id) {
    // Accepted for compatibility; they change nothing.
    case 'C': case 'H': case 'n':
    case opt_id_no_longpoll: case opt_id_no_extranonce: case opt_id_randomize:
    case opt_id_max_temp: case opt_id_max_rate: case opt_id_max_log_rate:
      return;
    case '?': case 'x': case opt_id_userpass: case opt_id_use_gpu:
      report_unknown_option(argv);
      return;
    case 'h': case 'V': case opt_id_cputest: case opt_id_list_gpu:
      apply_exiting_option(id);
      return;
    case 't': case opt_id_cpu_threads_ignore: case opt_id_gpu_cpu_threads: case opt_id_cpu_priority:
    case opt_id_time_limit: case opt_id_cpu_affinity:
      apply_thread_options(id, argument);
      return;
    case 'r': case 'R': case 's': case 'T': case 'f': case 'm': case opt_id_stale_limit:
    case opt_id_rejects_to_flip: case opt_id_starvation_seconds: case opt_id_max_diff:
      apply_network_numbers(id, argument);
      return;
    case opt_id_mrr: case opt_id_pepepow: case opt_id_same_stratum:
      apply_coin_option(id);
      return;
    default:
      apply_text_option(id, argument, argv);
      return;
  }
}

void parse_command_line(int argc, char** argv) {
  if (argc <= 1) {
    print_usage(stdout);
    exit(0);
  }
  opterr = 0;
  optind = 0;  // a full restart, so the second pass sees every argument again
  while (true) {
    int id = getopt_long(argc, argv, short_options, long_options, nullptr);
    if (id == -1) break;
    unknown_option_letter = id == '?' ? optopt : 0;
    apply_option(id, optarg, argv);
  }
  unknown_option_letter = 0;
  if (optind < argc) log_printf(LOG_WARNING, "Ignoring non-option argument -- '%s'", argv[optind]);
}

std::string find_config_file(const char* argv0) {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    std::string candidate = std::string(home) + "/.rigwork/rigwork-conf.json";
    if (file_exists(candidate)) return candidate;
  }
  std::string program = argv0 != nullptr ? argv0 : "";
  size_t slash = program.find_last_of("/\\");
  // A bare program name has the working directory as its directory part.
  std::string directory = slash == std::string::npos ? "." : program.substr(0, slash);
  const char* separator = directory.find('\\') != std::string::npos ? "\\" : "/";
  std::string candidate = directory + separator + "rigwork-conf.json";
  return file_exists(candidate) ? candidate : "";
}

bool load_discovered_config(int argc, char** argv) {
  if (settings.benchmark_mode || !settings.primary_url.empty()) return false;
  std::string path = find_config_file(argc > 0 ? argv[0] : nullptr);
  if (path.empty()) return false;
  if (settings.opt_debug) log_printf(LOG_DEBUG, "Using config %s", path.c_str());
  std::vector<char> argument(path.begin(), path.end());
  argument.push_back('\0');
  apply_option('c', argument.data(), nullptr);
  parse_command_line(argc, argv);
  return true;
}

void reset_options_state() {
  settings = miner_settings{};
  forget_hidden_passwords();
}
