// The clock, fan, persistence and dummy X server steps of GPU preparation.
#pragma once

// Runs the per-GPU steps (tool probe, X server, persistence, clocks) for GPU index gpu during
// preparation, after its module and buffers.
void gpu_apply_clock_steps(int gpu);
// Applies the --gpu-fan settings once every GPU is prepared.
void gpu_apply_fan_settings();
