// The start-up summary block: each subsystem's line for the runs that change it.
#include <gtest/gtest.h>

#include <string>

#include "app/startup_summary.h"

namespace {

// A Hoosat CPU run against a plain pool, with a fee address and the default API.
startup_description cpu_run() {
  startup_description run;
  run.coin = summary_coin::hoosat;
  run.algo = "hoohashv110";
  run.cpu_threads = 2;
  run.cpu_hash_path = "avx2, 4 lanes";
  run.cpu_features = "SSE4.1 AVX2";
  run.pool_url = "stratum+tcp://127.0.0.1:5555";
  run.tls_library = "OpenSSL 3.0.11";
  run.fee_pool_tls = true;
  run.fee_address = true;
  run.api_port = 4048;
  run.api_listen = "127.0.0.1";
  run.api_allowed = "127.0.0.1";
  return run;
}

// The line of one subsystem ("CPU", "FEE", ...) in the block.
std::string line_of(const startup_description& run, const std::string& label) {
  for (const std::string& text : format_startup_summary(run))
    if (text.rfind(" * " + label + " ", 0) == 0) return text.substr(9);
  return "(no " + label + " line)";
}

TEST(StartupSummary, OneLinePerSubsystemInOrder) {
  const auto lines = format_startup_summary(cpu_run());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Start-up summary:");
  const char* labels[] = {" * CPU   ", " * GPU   ", " * POOL  ",
                          " * TLS   ", " * FEE   ", " * API   "};
  for (size_t i = 0; i < 6; i++) EXPECT_EQ(lines[i + 1].rfind(labels[i], 0), 0u) << lines[i + 1];
}

TEST(StartupSummary, EachLineSaysWhatRunsOrWhyNot) {
  struct row {
    const char* name;
    void (*change)(startup_description&);
    const char* label;
    const char* expected;
  } rows[] = {
      {"cpu build", [](startup_description&) {}, "CPU",
       "2 threads, hoohashv110 on the avx2, 4 lanes path; CPU has SSE4.1 AVX2"},
      {"dynamic reserve",
       [](startup_description& r) {
         r.cpu_threads = 4;
         r.cpu_reserve_threads = 2;
         r.algo = "xelisv3";
         r.cpu_hash_path = "aesni-avx2";
       },
       "CPU",
       "4 threads + 2 in reserve (dynamic scaling), xelisv3 on the aesni-avx2 path; CPU has SSE4.1 "
       "AVX2"},
      {"gpu only",
       [](startup_description& r) {
         r.gpu_mode = true;
         r.cpu_threads = 0;
       },
       "CPU", "disabled (GPU-only build name; vek_xpu or --gpu-cpu-threads adds CPU threads)"},
      {"gpu only xelis",
       [](startup_description& r) {
         r.gpu_mode = true;
         r.cpu_threads = 0;
         r.coin = summary_coin::xelis;
       },
       "CPU", "disabled (no CPU threads beside the GPUs for XELIS)"},
      {"cpu build has no gpu", [](startup_description&) {}, "GPU",
       "disabled (CPU build; the names vek_gpu and vek_xpu mine on GPUs)"},
      {"two gpus",
       [](startup_description& r) {
         r.gpu_mode = true;
         r.gpu_devices = {0, 2};
       },
       "GPU", "CUDA, 2 devices: #0, #2"},
      {"pool", [](startup_description&) {}, "POOL", "stratum+tcp://127.0.0.1:5555, no backup"},
      {"backups", [](startup_description& r) { r.backup_pools = 2; }, "POOL",
       "stratum+tcp://127.0.0.1:5555 + 2 backups"},
      {"benchmark pool", [](startup_description& r) { r.benchmark = true; }, "POOL",
       "disabled (--benchmark: hashing without a pool)"},
      {"no stratum", [](startup_description& r) { r.want_stratum = false; }, "POOL",
       "disabled (--no-stratum)"},
      {"solo node",
       [](startup_description& r) {
         r.xel_solo_node = true;
         r.pool_url = "ws://127.0.0.1:8080/json_rpc";
       },
       "POOL", "XELIS node ws://127.0.0.1:8080/json_rpc (solo)"},
      {"fee pool tls only", [](startup_description&) {}, "TLS", "OpenSSL 3.0.11 for the fee pool"},
      {"no tls anywhere", [](startup_description& r) { r.fee_address = false; }, "TLS",
       "not used (no stratum+tcps:// or wss:// connection)"},
      {"benchmark tls", [](startup_description& r) { r.benchmark = true; }, "TLS",
       "not used (--benchmark: no connection)"},
      {"user tls verified", [](startup_description& r) { r.user_pool_tls = true; }, "TLS",
       "OpenSSL 3.0.11 for the user and fee pools; certificates verified against the system store"},
      {"user tls unverified",
       [](startup_description& r) {
         r.user_pool_tls = true;
         r.fee_address = false;
         r.no_tls_verify = true;
       },
       "TLS", "OpenSSL 3.0.11 for the user pool; certificates NOT verified (--no-tls-verify)"},
      {"user tls pinned",
       [](startup_description& r) {
         r.user_pool_tls = true;
         r.testnet = true;
         r.tls_fingerprint = true;
       },
       "TLS", "OpenSSL 3.0.11 for the user pool; certificate pinned by SHA-256 fingerprint"},
      {"nonce split", [](startup_description&) {}, "FEE",
       "1.5 % of nonce attempts (nonce split on the CPU threads)"},
      {"share windows", [](startup_description& r) { r.fee_switch_mode = true; }, "FEE",
       "1.5 % of accepted shares"},
      {"gpu share windows",
       [](startup_description& r) {
         r.fee_switch_mode = true;
         r.gpu_mode = true;
       },
       "FEE", "1.5 % of accepted shares (4.995 % with strong-FP64 GPUs)"},
      {"xelis", [](startup_description& r) { r.coin = summary_coin::xelis; }, "FEE",
       "1.25 % of each hour in time windows, plus 1.5 % of accepted shares"},
      {"no fee address", [](startup_description& r) { r.fee_address = false; }, "FEE",
       "none (this build has no developer fee address for Hoosat)"},
      {"no pepepow address",
       [](startup_description& r) {
         r.coin = summary_coin::pepepow;
         r.fee_address = false;
       },
       "FEE", "none (this build has no developer fee address for PEPEPOW)"},
      {"testnet", [](startup_description& r) { r.testnet = true; }, "FEE", "none (test network)"},
      {"benchmark fee", [](startup_description& r) { r.benchmark = true; }, "FEE",
       "none (--benchmark)"},
      {"api", [](startup_description&) {}, "API",
       "127.0.0.1:4048: text and WebSocket commands, status page http://127.0.0.1:4048/, "
       "read-only"},
      {"api lan",
       [](startup_description& r) {
         r.api_listen = "0.0.0.0";
         r.api_allowed = "127.0.0.1,192.168.1.0/24";
         r.api_remote = true;
       },
       "API",
       "0.0.0.0:4048: text and WebSocket commands, status page http://0.0.0.0:4048/, clients "
       "127.0.0.1,192.168.1.0/24, remote control on"},
      {"api off", [](startup_description& r) { r.api_port = 0; }, "API", "disabled (port 0)"},
      {"api nobody",
       [](startup_description& r) {
         r.api_listen = "";
         r.api_allowed = "10.1.2.3/40";
       },
       "API", "disabled (no valid address in \"10.1.2.3/40\")"},
  };
  for (const row& r : rows) {
    startup_description run = cpu_run();
    r.change(run);
    EXPECT_EQ(line_of(run, r.label), r.expected) << r.name;
  }
}

}  // namespace
