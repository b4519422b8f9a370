// The live values behind each API command, and the source of GPU records that the GPU statistics
// fill in through the wiring.
#pragma once

#include <vector>

#include "monitor/api_replies.h"

// GPU statistics records in selection order. Set once during start-up, before the API thread
// starts; without a source the API reports no GPUs.
using api_gpu_source = std::vector<api_gpu_values> (*)();
void api_set_gpu_source(api_gpu_source source);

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
