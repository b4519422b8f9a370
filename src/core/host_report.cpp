// Start-up host report and the SIMD minimum for CPU mining.
#include "core/host_report.h"

#include "core/log.h"
#include "core/probe.h"
#include "core/runtime.h"
#include "core/settings.h"

const char* simd_minimum_failure(bool sse41, bool avx2, bool gpu_only) {
  if (gpu_only) return "";
  if (!sse41) return "Fatal: Sorry, SSE41 support is currently mandatory. Exiting.";
  if (!avx2) return "Fatal: Sorry, AVX2 support is currently mandatory for CPU mining. Exiting.";
  return "";
}

void report_host() {
  report_numa_and_model();
  count_cores();
  const bool gpu_only = settings.gpu_mode && !settings.xpu_mode;
  const simd_features simd = check_simd(!gpu_only);
  const char* failure = simd_minimum_failure(simd.sse41, simd.avx2, gpu_only);
  if (*failure) {
    log_printf(LOG_ERR, "%s", failure);
    terminate_process(1);
  }
  if (gpu_only) log_printf(LOG_INFO, "We are GPU mining, so skipping minimum SIMD checks.");
  detect_virtualization();
}
