// The start-up summary of this run: the description gathered from the settings, then logged.
#include <openssl/crypto.h>

#include "algo/hoohash_batch.h"
#include "algo/xelis_v3.h"
#include "app/startup_summary.h"
#include "core/log.h"
#include "core/probe.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/url_rules.h"
#include "cpu/thread_scaling.h"
#include "fee/fee_config.h"
#include "fee/fee_threads.h"
#include "monitor/api_access.h"
#include "net/session.h"

namespace {

bool tls_url(const std::string& url) {
  return starts_with_nocase(url, "stratum+tcps://") || starts_with_nocase(url, "wss://");
}

std::string cpu_features() {
  const simd_features f = read_simd_features();
  std::string text;
  auto add = [&text](bool present, const char* name) {
    if (!present) return;
    if (!text.empty()) text += ' ';
    text += name;
  };
  add(f.sse41, "SSE4.1");
  add(f.sse42, "SSE4.2");
  add(f.avx, "AVX");
  add(f.avx2, "AVX2");
  add(f.avx512f, "AVX-512F");
  add(f.avx512dq, "AVX-512DQ");
  add(f.avx512vl, "AVX-512VL");
  return text.empty() ? "no SSE4.1" : text;
}

std::string cpu_hash_path(summary_coin coin) {
  if (coin == summary_coin::xelis) return xelis_path_name(xelis_path_in_use());
  const hoohash_path path = hoohash_path_in_use();
  return std::string(hoohash_path_name(path)) + ", " + std::to_string(hoohash_path_lanes(path)) +
         (hoohash_path_lanes(path) == 1 ? " lane" : " lanes");
}

std::string fee_pool_url(summary_coin coin) {
  const fee_config& fee = fee_settings();
  if (coin == summary_coin::xelis) return fee.url_xelis;
  if (coin == summary_coin::hoosat) return fee.url_hoosat;
  return settings.user.rfind('y', 0) == 0 ? fee.url_pepepow_test : fee.url_pepepow;
}

}  // namespace

startup_description describe_startup() {
  startup_description run;
  run.coin = modes.xel_mode     ? summary_coin::xelis
             : settings.opt_vek ? summary_coin::hoosat
                                : summary_coin::pepepow;
  run.algo = stratum_algo_name();
  run.gpu_mode = settings.gpu_mode;
  run.testnet = settings.testnet_mode;
  run.benchmark = settings.benchmark_mode;

  run.cpu_threads = cpu_thread_count;
  if (thread_scaling.scaling_enabled) {
    // The first cpu_count threads mine, the rest wait in reserve.
    run.cpu_threads = cpu_count < thread_count ? cpu_count : thread_count;
    run.cpu_reserve_threads = thread_count - run.cpu_threads;
  }
  run.cpu_hash_path = cpu_hash_path(run.coin);
  run.cpu_features = cpu_features();
  run.gpu_devices = settings.gpu_ids;

  run.want_stratum = settings.want_stratum;
  run.xel_solo_node = settings.xel_ws_solo && !settings.have_stratum;
  run.pool_url = url_without_credentials(settings.primary_url);
  run.backup_pools = static_cast<int>(settings.backup_urls.size());

  run.tls_library = std::string("OpenSSL ") + OpenSSL_version(OPENSSL_VERSION_STRING);
  run.user_pool_tls = tls_url(settings.primary_url);
  for (const std::string& url : settings.backup_urls) run.user_pool_tls |= tls_url(url);
  run.fee_pool_tls = tls_url(fee_pool_url(run.coin));
  run.cert_file = settings.cert_file;
  run.tls_fingerprint = !settings.tls_fingerprint.empty();
  run.no_tls_verify = settings.no_tls_verify;

  run.fee_address = fee_configured_for_coin();
  run.fee_switch_mode = settings.fee_switch_mode;

  run.api_port = settings.api_port;
  run.api_allowed = settings.api_host;
  run.api_listen = api_bind_address(settings.api_host);
  run.api_remote = settings.api_remote;
  return run;
}

void log_startup_summary() {
  for (const std::string& text : format_startup_summary(describe_startup()))
    log_printf(LOG_INFO, "%s", text.c_str());
}
