// Start-up decisions: coin, solo wallet, thread layout and statistics permission.
#include "app/startup_rules.h"

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "fee/fee_config.h"
#include "fee/fee_identity.h"

namespace {
bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void log_fee_identity() {
  build_fee_user();
  // A build without a Hoosat payout address has no fee identity to announce (the start-up summary
  // says there is no fee).
  if (fee_settings().address_hoosat.empty()) return;
  log_printf(LOG_INFO, "DevFee runtime user: %s", fee_user.c_str());
}
}  // namespace

user_coin coin_from_user_name(const std::string& user) {
  if (begins_with(user, "xel:")) return user_coin::xelis;
  if (begins_with(user, "xet:")) return user_coin::xelis_testnet;
  if (begins_with(user, "hoosat:")) return user_coin::hoosat;
  if (begins_with(user, "hoosattest:")) return user_coin::hoosat_testnet;
  return user_coin::unknown;
}

void decide_coin_from_user() {
  switch (coin_from_user_name(settings.user)) {
    case user_coin::xelis:
      log_printf(LOG_INFO, "XELIS detected from username ");
      modes.xel_mode = true;
      break;
    case user_coin::xelis_testnet:
      log_printf(LOG_WARNING, "XELIS TESTNET detected from username - not SUPPORTED");
      modes.xel_mode = true;
      settings.testnet_mode = true;
      break;
    case user_coin::hoosat:
      log_printf(LOG_INFO, "HTN detected from username");
      settings.opt_vek = true;
      modes.algo_index = algo_index_hoohashv110;
      log_fee_identity();
      break;
    case user_coin::hoosat_testnet:
      log_printf(LOG_WARNING, "HTN TESTNET detected from username");
      settings.opt_vek = true;
      // No fee connection on a test network, so miners must not wait for one.
      fee_connected.store(1, std::memory_order_relaxed);
      modes.algo_index = algo_index_hoohashv110;
      settings.testnet_mode = true;
      log_fee_identity();
      break;
    case user_coin::unknown:
      break;
  }
}

bool algo_selected() {
  return settings.opt_vek || modes.xel_mode || settings.pepepow_mode ||
         modes.algo_index == algo_index_hoohashv110;
}

solo_wallet sanitize_solo_wallet(const std::string& wallet_field, const std::string& user) {
  solo_wallet result;
  const std::string& source = wallet_field.empty() ? user : wallet_field;
  if (source.empty()) return result;
  result.changed = true;
  const size_t dot = source.find('.');
  result.wallet = source.substr(0, std::min<size_t>(dot, 255));
  if (dot == std::string::npos) return result;
  for (size_t i = dot + 1; i < source.size() && result.worker.size() < 31; i++) {
    const unsigned char c = static_cast<unsigned char>(source[i]);
    if (isalnum(c) || c == '_' || c == '-') result.worker.push_back(static_cast<char>(c));
  }
  return result;
}

int xel_memory_threads(int cpu_threads_option, int cpus) {
  return cpu_threads_option > 0 ? cpu_threads_option : static_cast<int>(cpus * 1.5);
}

thread_plan plan_threads(const thread_plan_input& in) {
  thread_plan plan;
  plan.threads_given = in.cpu_threads_option > 0;
  plan.thread_count = plan.threads_given ? in.cpu_threads_option : in.cpus;
  plan.dynamic_scaling =
      in.xel_mode && (!(plan.threads_given || in.benchmark || in.xel_gpu_legacy) ||
                      in.dynamic_threads_option);
  if (plan.dynamic_scaling) {
    plan.dynamic_total = std::max(in.cpus + 1, static_cast<int>(in.cpus * 1.5));
    plan.thread_count = plan.dynamic_total;
  }
  plan.gpu_cpu_threads = in.gpu_cpu_threads_option;
  if (!in.gpu_mode) {
    plan.cpu_thread_count = plan.thread_count;
    return plan;
  }
  const bool cpu_hash_coin = in.opt_vek || in.pepepow;
  plan.gpu_thread_count = in.gpu_count;
  plan.gpu_cpu_threads_ignored = !cpu_hash_coin && plan.gpu_cpu_threads > 0;
  if (plan.gpu_cpu_threads == 0 && in.xpu_mode && cpu_hash_coin) {
    plan.gpu_cpu_threads = in.cpus < 3 ? 1 : in.cpus - 1;
    plan.gpu_cpu_threads_defaulted = true;
  }
  plan.cpu_thread_count = cpu_hash_coin ? plan.gpu_cpu_threads : 0;
  plan.thread_count = plan.gpu_thread_count + plan.cpu_thread_count;
  return plan;
}

bool stats_allowed_for(const std::string& user, const std::string& pass) {
  return pass.find("stats") != std::string::npos || user == "benchmark";
}
