// Clock and fan steps of GPU preparation. Setting clocks and fans through NVIDIA's tools is not part
// of this build yet: preparation calls both hooks at their place in the sequence, and a request made
// with --gpu-oc or --gpu-fan is reported as not applied rather than silently dropped.
#include "gpu/clock_steps.h"

#include "core/log.h"
#include "core/settings.h"

void gpu_apply_clock_steps(int) {}

void gpu_apply_fan_settings() {
  for (const gpu_clock_record& record : settings.gpu_clocks) {
    if (!record.enabled) continue;
    log_printf(LOG_WARNING, "GPU clock and fan settings (--gpu-oc, --gpu-fan) are not applied by this build");
    return;
  }
}
