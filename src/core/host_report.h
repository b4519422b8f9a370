// The host report of start-up: NUMA and model, cores and threads, SIMD (with the CPU-mining minimum)
// and the virtualization probe.
#pragma once

// Which SIMD minimum a run needs; "" when the CPU suffices, else the fatal message.
const char* simd_minimum_failure(bool sse41, bool avx2, bool gpu_only);

// Prints the report; a CPU below the minimum for CPU mining ends the process with status 1 (no cleanup).
void report_host();
