// Who answers whom: option hooks, the connection events and the API's data sources.
#include "app/wiring.h"

#include "core/options_hooks.h"
#include "core/runtime.h"
#include "cpu/miner.h"
#include "cpu/sampler.h"
#include "fee/fee_events.h"
#include "fee/fee_identity.h"
#include "gpu/discovery.h"
#include "gpu/gpu_stats.h"
#include "gpu/scan_loops.h"
#include "monitor/api_hooks.h"
#include "net/connection_events.h"

namespace {
void sample_cpu_threads() { scaling_controller(thread_count); }
}  // namespace

void install_module_hooks() {
  option_hooks options;
  options.hoosat_chosen = build_fee_user;
  options.list_gpus = gpu_list_devices;
  set_option_hooks(options);

  connection_events events;
  fee_listen_to_connections(events);
  events.periodic = sample_cpu_threads;
  set_connection_events(events);

  gpu_miner_loops loops;
  loops.hoohash = gpu_hoohash_loop;
  loops.pepew = gpu_pepew_loop;
  set_gpu_miner_loops(loops);
  api_set_gpu_source(gpu_api_values);
}
