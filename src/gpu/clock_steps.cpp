// Clock and fan steps of GPU preparation.
// PLACEHOLDER: the clock and fan control lands separately; preparation already calls both hooks
// at their place in the sequence.
#include "gpu/clock_steps.h"

void gpu_apply_clock_steps(int) {}

void gpu_apply_fan_settings() {}
