// Clock and fan steps of GPU preparation: for each GPU the tool probe, the X display (once, when
// --fake-x or --gpu-fan asks for it) and the clock settings; the fans once at the end.
#include "gpu/clock_steps.h"

#include "core/settings.h"
#include "gpu/discovery.h"
#include "gpu/fake_x.h"
#include "gpu/gpu_tools.h"

void gpu_apply_clock_steps(int gpu) {
  gpu_tools_probe();
  if (settings.fake_x) gpu_x_setup();
  const int device = gpu_selected_device(gpu);
  if (device < 0 || device >= max_gpu_clock_records) return;
  gpu_apply_clocks(device, gpu, settings.gpu_clocks[device], gpu_x_usable());
}

void gpu_apply_fan_settings() { gpu_apply_fans(settings.gpu_clocks); }
