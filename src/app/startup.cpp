// The main thread's start-up sequence: identity, banner, host report, options, coin, thread layout,
// service threads, miners, then the wait on the work I/O thread.
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <curl/curl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "algo/hoohash_math.h"
#include "core/banner.h"
#include "core/host_report.h"
#include "core/log.h"
#include "core/msr.h"
#include "core/options.h"
#include "core/probe.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/signals.h"
#include "app/startup_rules.h"
#include "app/startup_summary.h"
#include "app/startup_threads.h"
#include "app/wiring.h"
#include "cpu/thread_scaling.h"
#include "fee/fee_config.h"
#include "net/workio.h"

namespace {

void harden_process() {
  umask(077);
  // Programs started later (nvidia-smi, X) cannot gain privileges through set-user-id bits.
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

void set_defaults() {
  settings.user.clear();
  settings.pass.clear();
  settings.api_host = "127.0.0.1";
  srand(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  cpu_count = configured > 0 ? static_cast<int>(configured) : 1;
}

void prepare_xelis() {
  check_xel_memory(xel_memory_threads(settings.cpu_threads, cpu_count));
  if (!settings.xel_ws_solo) return;
  const solo_wallet solo = sanitize_solo_wallet(settings.wallet, settings.user);
  if (!solo.changed) return;
  settings.wallet = solo.wallet;
  settings.user = solo.wallet;
  settings.worker = solo.worker;
  log_printf(LOG_WARNING, "Solo wallet sanitized to '%s'%s", solo.wallet.c_str(),
             solo.worker.empty() ? "" : " (worker stripped)");
}

void lay_out_threads() {
  thread_plan_input in;
  in.cpu_threads_option = settings.cpu_threads;
  in.cpus = cpu_count;
  in.xel_mode = modes.xel_mode;
  in.benchmark = settings.benchmark_mode;
  in.xel_gpu_legacy = settings.xel_gpu_legacy;
  in.dynamic_threads_option = settings.dynamic_threads;
  in.gpu_mode = settings.gpu_mode;
  in.xpu_mode = settings.xpu_mode;
  in.opt_vek = settings.opt_vek;
  in.pepepow = settings.pepepow_mode;
  in.gpu_count = static_cast<int>(settings.gpu_ids.size());
  in.gpu_cpu_threads_option = settings.gpu_cpu_threads;
  const thread_plan plan = plan_threads(in);

  threads_given = plan.threads_given;
  thread_count = plan.thread_count;
  if (plan.dynamic_scaling) {
    if (!scaling_setup(thread_scaling, plan.dynamic_total, cpu_count, cpu_count)) {
      log_printf(LOG_ERR, "Failed to allocate thread active flags");
      cleanup_and_exit(1);
    }
    log_printf(LOG_INFO, "\033[38;5;214mDynamic Thread Scaling: Enabled");
    log_printf(LOG_INFO, "\033[38;5;214m  Spawning %d total threads (%d active, %d idle initially)",
               plan.dynamic_total, cpu_count, plan.dynamic_total - cpu_count);
    log_printf(LOG_INFO, "\033[38;5;214m  Will optimize thread count at runtime");
  } else if (modes.xel_mode && plan.threads_given) {
    log_printf(LOG_INFO, "Dynamic Thread Scaling: Disabled (user specified -t %d)",
               settings.cpu_threads);
  }
  if (!settings.gpu_mode) {
    gpu_thread_count = 0;
    cpu_thread_count = plan.cpu_thread_count;
    return;
  }
  gpu_thread_count = plan.gpu_thread_count;
  if (gpu_thread_count < 1) {
    log_printf(LOG_ERR, "GPU mode enabled but no GPU worker threads available");
    cleanup_and_exit(1);
  }
  if (plan.gpu_cpu_threads_ignored)
    log_printf(LOG_WARNING, "--gpu-cpu-threads ignored for this algorithm in GPU mode");
  if (plan.gpu_cpu_threads_defaulted)
    log_printf(LOG_INFO, "\033[22;37m--gpu-cpu-threads not specified so spawning %d CPU threads",
               plan.gpu_cpu_threads);
  settings.gpu_cpu_threads = plan.gpu_cpu_threads;
  cpu_thread_count = plan.cpu_thread_count;
  thread_count = plan.thread_count;
}

void go_to_background() {
  const pid_t pid = fork();
  if (pid < 0) terminate_process(1);
  if (pid > 0) terminate_process(0);
  if (setsid() < 0) log_printf(LOG_ERR, "setsid() failed (errno = %d)", errno);
  if (chdir("/") < 0) log_printf(LOG_ERR, "chdir() failed (errno = %d)", errno);
}

void bind_to_affinity_mask() {
  if (!settings.opt_quiet)
    log_printf(LOG_DEBUG, "Binding process to cpu mask %llx",
               static_cast<unsigned long long>(settings.cpu_affinity));
  cpu_set_t set;
  CPU_ZERO(&set);
  // The mask has 64 bits; CPUs beyond it are left out of an explicit mask.
  for (int cpu = 0; cpu < cpu_count && cpu < 64; cpu++)
    if (settings.cpu_affinity >> cpu & 1) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int vek_main(int argc, char** argv) {
  harden_process();
  install_module_hooks();
  block_exit_signals();
  // Exit signals are taken from here on: one that comes during a slow start-up step (a remote
  // configuration, GPU probes) ends the program then, not once start-up is over.
  if (!start_signal_thread(false)) {
    log_printf(LOG_ERR, "signal thread create failed");
    return 1;
  }
  apply_program_identity(argc > 0 ? argv[0] : nullptr);
  print_banner(!fee_settings().address_hoosat.empty(), !fee_settings().address_xelis.empty());
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    log_printf(LOG_ERR, "CURL initialization failed");
    return 1;
  }
  report_host();
  set_defaults();
  parse_command_line(argc, argv);
  decide_coin_from_user();
  if (!algo_selected()) {
    log_printf(LOG_ERR, "UNSUPPORTED ALGO");
    cleanup_and_exit(2);
  }
  discover_gpus_step();
  clear_xelis_ready_step();
  numa_placement = numa_node_count() > 1 && !settings.numa_never;
  if (numa_placement)
    log_printf(LOG_INFO, "Multiple Physical CPUs detected, enabling \033[32mNUMA aware alloc");
  if (settings.xel_gpu_legacy || settings.blake3_gpu) log_printf(LOG_WARNING, "XELIS GPU BROKEN ATM");
  if (settings.use_msr) apply_msr_tuning();
  load_discovered_config(argc, argv);
  if (modes.xel_mode) prepare_xelis();
  lay_out_threads();
  if (!settings.benchmark_mode && settings.primary_url.empty()) {
    fprintf(stderr, "%s: no URL supplied\n", argc > 0 ? argv[0] : "vek_cpu");
    fprintf(stderr, "Try `vek_gpu --help' for more information.\n");
    terminate_process(1);
  }
  if (settings.userpass.empty()) settings.userpass = settings.user + ":" + settings.pass;
  if (!allocate_thread_stats()) {
    log_printf(LOG_ERR, "Failed to allocate thread stats array");
    cleanup_and_exit(1);
  }
  if (settings.background) {
    // Fork from one thread: the signal thread is stopped first (a fork beside a running thread could
    // leave the child with a lock that thread held). The detached child takes the signals on a new
    // one, which also makes SIGTERM run the exit path and SIGHUP harmless.
    stop_signal_thread();
    go_to_background();
    if (!start_signal_thread(true)) {
      log_printf(LOG_ERR, "signal thread create failed");
      return 1;
    }
  }
  publish_settings_to_signal_thread();
  if (settings.cpu_affinity_given) bind_to_affinity_mask();
  if (settings.use_syslog) openlog("rigwork", LOG_PID, LOG_USER);
  if (!allocate_thread_table()) return 1;
  stats_allowed = stats_allowed_for(settings.user, settings.pass);
  hoohash_prepare_process();

  log_startup_summary();
  const int status = start_service_threads();
  if (status != 0) terminate_process(status);
  start_miners_step();
  wait_for_end_step();
  log_printf(LOG_WARNING, "workio thread dead, exiting.");
  // Other threads still run: leave without destroying the state they use. Giving up after the
  // retries is a failure.
  terminate_process(workio_gave_up() ? 1 : 0);
}
