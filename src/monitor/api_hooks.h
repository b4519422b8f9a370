// What the API asks of subsystems that a build may lack (the GPU statistics), with defaults for
// builds without them, and the live values behind each command.
#pragma once

#include <vector>

#include "monitor/api_replies.h"

// GPU statistics records in selection order. The GPU statistics module defines these; without it
// a weak default reports no GPUs.
int api_gpu_count();
bool api_gpu_values_of(int index, api_gpu_values* out);

// Live values for the commands (the API thread's start time counts for UPTIME).
void api_note_start_time();
api_summary_values api_live_summary();
std::vector<double> api_live_thread_rates();
std::vector<api_gpu_values> api_live_gpus();

// seturl: the URL, under the rules of -o, becomes the user connection's pool and the connection
// is asked to reconnect. Refuses (false, with a warning) anything but a plain stratum URL.
bool api_switch_pool(const char* url);

// CPU temperature (degrees C, 0 unknown) and CPU 0 clock (kHz, 0 unknown) for `summary`.
double api_cpu_temperature();
int api_cpu_frequency_khz();
