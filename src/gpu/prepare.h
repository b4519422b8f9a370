// The one-time preparation of every selected GPU before mining.
#pragma once

// Runs once per process (the first GPU control thread to get here runs it, the others wait):
// prints the device table, checks the selected indices, initialises the driver and NVML, then
// for each selected GPU makes its primary context current, loads its module, applies the cache
// settings, allocates its mapped buffers, resolves its NVML identity and runs the clock steps.
// Returns when every GPU is ready; any failure ends the process with status 1.
void gpu_prepare_once();
