// Help, version and usage-error texts of the command line.
#include "core/usage.h"

#include <cstdlib>
#include <curl/curl.h>
#include <jansson.h>

#include "core/settings.h"

namespace {

const char general_options[] =
    "Options:\n"
    "  -o, --stratum=URL         URL of mining server\n"
    "  -O, --backup-stratum=URL  URL of backup stratum\n"
    "  -u, --user=USERNAME       username for mining server\n"
    "  -p, --pass=PASSWORD       password for mining server\n"
    "  --same-stratum            Mine the DevFee to the same stratum as the user connection (default false)\n"
    "      --cert=FILE           certificate for mining server using SSL\n"
    "      --tls-fingerprint=HEX accept only the pool TLS certificate with this SHA-256 fingerprint\n"
    "      --no-tls-verify       do not verify the pool TLS certificate\n"
    "  -x, --proxy=[PROTOCOL://]HOST[:PORT]  connect through a proxy\n"
    "      --numa-never          disable NUMA aware memory allocation\n"
    "      --numa                force NUMA aware memory allocation\n"
    "      --use-msr             Set MSR flags (AMD only) to increase hashrate on metal\n"
    "      --stale-limit         N - integer control for how staler share to submit (1-64) Default 10.\n"
    "      --allow-double-solve  Override normal behaviour to not submit multiple solutions per job\n"
    "      --rpc-url             Optional URL (192.168.1.14:5556) to the bridge miner API to retrive block maturity stats\n"
    "  -t, --cpu-threads=N       number of miner threads (default: number of processors)\n"
    "      --cpu-threads-ignore=N  number of CPU threads to NOT mine on\n"
    "  -r, --retries=N           number of times to retry if a network call fails\n"
    "                             (default: retry indefinitely)\n"
    "  -R, --retry-pause=N       time to pause between retries, in seconds (default: 30)\n"
    "      --time-limit=N        maximum time [s] to mine before exiting the program\n"
    "  -T, --timeout=N           timeout for long poll and stratum (default: 300 seconds)\n"
    "  -q, --quiet               disable per-thread hashmeter output\n"
    "      --no-color            disable colored output\n"
    "  -D, --debug               enable debug output\n"
    "  -P, --protocol-dump       verbose dump of protocol-level activities\n"
    "  -S, --syslog              use system log for output messages\n"
    "  -B, --background          run the miner in the background\n"
    "      --cpu-priority=N      set process priority (default: 0 idle, 2 normal .. 5 highest)\n"
    "  -b, --api-bind=ADDR       IP/Port for the miner API (default: 127.0.0.1:4048)\n"
    "      --api-remote          allow remote control\n"
    "  -V, --version             display version information and exit\n"
    "  -h, --help                display this help text and exit\n";

const char gpu_options[] =
    "GPU Options:\n"
    "  --list-gpu              list gpus in system then exit\n"
    "  --gpu-id=LIST           only mine on comma separated list of GPU IDs\n"
    "  --gpu-cpu-threads=N     additionally run N CPU mining threads (vek/pepew only)\n"
    "  --slow-cpu              reduce CPU overhead with many GPUs\n"
    "  --no-cpu-validate       do not validate solutions on CPU before submission\n"
    "  --exp-threshold         GPU tunable parameter (default 1.5) in the range 0.1 to 2.0\n"
    "  --gpu-oc=SPEC           Set GPU clocks: GPU:CORE[:MEM[:CORE_OFFSET]]\n";

// What this build was compiled to use; the hash code picks faster paths at run time on its own.
const char* compiled_for() {
#if defined(__AVX512F__)
  return "AVX512";
#elif defined(__AVX2__)
  return "AVX2";
#elif defined(__AVX__)
  return "AVX";
#elif defined(__SSE4_1__)
  return "SSE4";
#else
  return "SSE2";
#endif
}

}  // namespace

void print_usage(FILE* out) {
  fprintf(out, "%s -o stratum+tcp://your.stratum.ip.or.dns:port -u hoosat:yourwallet -p x\n",
          settings.gpu_mode ? "vek_gpu" : "vek_cpu");
  fputs(general_options, out);
  if (settings.gpu_mode) fputs(gpu_options, out);
  fflush(out);
}

void print_version(FILE* out) {
#if defined(__clang__)
  fprintf(out, " built with clang-%d \n", __clang_major__);
#else
  fprintf(out, " built with gcc-%d \n", __GNUC__);
#endif
  fprintf(out, " on %s\n", __DATE__);
  fprintf(out, " compiled for %s\n", compiled_for());
  fprintf(out, " config features: x86_64");
  __builtin_cpu_init();
  const struct {
    bool present;
    const char* name;
  } features[] = {{__builtin_cpu_supports("sse2") != 0, "SSE2"},
                  {__builtin_cpu_supports("sse4.1") != 0, "SSE4.1"},
                  {__builtin_cpu_supports("xop") != 0, "XOP"},
                  {__builtin_cpu_supports("avx") != 0, "AVX"},
                  {__builtin_cpu_supports("avx2") != 0, "AVX2"},
                  {__builtin_cpu_supports("fma") != 0, "FMA"},
                  {__builtin_cpu_supports("avx512f") != 0, "AVX512"}};
  for (const auto& feature : features)
    if (feature.present) fprintf(out, " %s", feature.name);
  fprintf(out, "\n\n");
  fprintf(out, "%s\n", curl_version());
  fprintf(out, "jansson/%s \n", jansson_version_str());
  fflush(out);
}

void usage_error() {
  fprintf(stderr, "Try `vek_gpu --help' for more information.\n");
  fflush(stderr);
  exit(1);
}
