// Lines of the start-up summary block, from the description of the run (no live state here).
#include "app/startup_summary.h"

#include <cstdio>

namespace {

const char* coin_name(summary_coin coin) {
  switch (coin) {
    case summary_coin::xelis:
      return "XELIS";
    case summary_coin::pepepow:
      return "PEPEPOW";
    case summary_coin::hoosat:
      break;
  }
  return "Hoosat";
}

std::string line(const char* label, const std::string& text) {
  char head[16];
  snprintf(head, sizeof head, " * %-5s ", label);
  return head + text;
}

std::string plural(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string cpu_line(const startup_description& run) {
  if (run.cpu_threads <= 0) {
    if (run.gpu_mode && run.coin == summary_coin::xelis)
      return "disabled (no CPU threads beside the GPUs for XELIS)";
    if (run.gpu_mode)
      return "disabled (GPU-only build name; vek_xpu or --gpu-cpu-threads adds CPU threads)";
    return "disabled (no CPU threads)";
  }
  std::string text = plural(run.cpu_threads, "thread", "threads");
  if (run.cpu_reserve_threads > 0)
    text += " + " + std::to_string(run.cpu_reserve_threads) + " in reserve (dynamic scaling)";
  text += ", " + run.algo + " on the " + run.cpu_hash_path + " path";
  if (!run.cpu_features.empty()) text += "; CPU has " + run.cpu_features;
  return text;
}

std::string gpu_line(const startup_description& run) {
  if (!run.gpu_mode) return "disabled (CPU build; the names vek_gpu and vek_xpu mine on GPUs)";
  if (run.gpu_devices.empty()) return "disabled (no usable CUDA device)";
  std::string text =
      "CUDA, " + plural(static_cast<int>(run.gpu_devices.size()), "device", "devices");
  for (size_t i = 0; i < run.gpu_devices.size(); i++)
    text += (i == 0 ? ": #" : ", #") + std::to_string(run.gpu_devices[i]);
  return text;
}

std::string pool_line(const startup_description& run) {
  if (run.benchmark) return "disabled (--benchmark: hashing without a pool)";
  if (run.xel_solo_node) return "XELIS node " + run.pool_url + " (solo)";
  if (!run.want_stratum) return "disabled (--no-stratum)";
  std::string text = run.pool_url;
  if (run.backup_pools > 0)
    text += " + " + plural(run.backup_pools, "backup", "backups");
  else
    text += ", no backup";
  return text;
}

std::string tls_line(const startup_description& run) {
  const bool user = run.user_pool_tls && !run.benchmark;
  const bool fee = run.fee_pool_tls && run.fee_address && !run.benchmark && !run.testnet;
  if (!user && !fee) {
    if (run.benchmark) return "not used (--benchmark: no connection)";
    return "not used (no stratum+tcps:// or wss:// connection)";
  }
  std::string text = run.tls_library + " for ";
  text += user && fee ? "the user and fee pools" : user ? "the user pool" : "the fee pool";
  if (!user) return text;
  if (run.no_tls_verify) return text + "; certificates NOT verified (--no-tls-verify)";
  if (run.tls_fingerprint) return text + "; certificate pinned by SHA-256 fingerprint";
  if (!run.cert_file.empty()) return text + "; certificates verified against " + run.cert_file;
  return text + "; certificates verified against the system store";
}

std::string fee_line(const startup_description& run) {
  if (run.benchmark) return "none (--benchmark)";
  if (run.testnet) return "none (test network)";
  if (!run.fee_address)
    return std::string("none (this build has no developer fee address for ") + coin_name(run.coin) +
           ")";
  if (run.coin == summary_coin::xelis)
    return "1.25 % of each hour in time windows, plus 1.5 % of accepted shares";
  if (run.coin == summary_coin::hoosat && !run.fee_switch_mode)
    return "1.5 % of nonce attempts (nonce split on the CPU threads)";
  if (run.gpu_mode) return "1.5 % of accepted shares (4.995 % with strong-FP64 GPUs)";
  return "1.5 % of accepted shares";
}

std::string api_line(const startup_description& run) {
  if (run.api_port == 0) return "disabled (port 0)";
  if (run.api_listen.empty()) return "disabled (no valid address in \"" + run.api_allowed + "\")";
  std::string where = run.api_listen + ":" + std::to_string(run.api_port);
  std::string text = where + ": text and WebSocket commands, status page http://" + where + "/";
  if (run.api_allowed != run.api_listen) text += ", clients " + run.api_allowed;
  text += run.api_remote ? ", remote control on" : ", read-only";
  return text;
}

}  // namespace

std::vector<std::string> format_startup_summary(const startup_description& run) {
  return {
      "Start-up summary:",          line("CPU", cpu_line(run)), line("GPU", gpu_line(run)),
      line("POOL", pool_line(run)), line("TLS", tls_line(run)), line("FEE", fee_line(run)),
      line("API", api_line(run)),
  };
}
