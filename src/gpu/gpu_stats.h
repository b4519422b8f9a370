// The per-GPU statistics records, kept by CUDA device index: written by the scan loops (each
// launch) and the statistics threads (each second), read by the status block and the API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/api_replies.h"

struct gpu_ctx;

struct gpu_stats_record {
  double hashrate = 0;           // kH/s over the statistics window
  double smoothed_hashrate = 0;  // the first rate, then 0.8 * old + 0.2 * new
  int unit_code = 0;             // unit of the rates: 0 kH/s, 1 MH/s, 2 H/s (always 0 here)
  uint64_t valid_solutions = 0;
  uint64_t valid_solutions_copy = 0;  // the API's SOLV
  uint64_t hashes = 0;                // cumulative
  float power_w = 0;                  // average over the window
  int temperature_c = 0;
  int fan_percent = 0;
  int core_mhz = 0;        // graphics clock
  int memory_mhz = 0;      // memory clock
  double last_update = 0;  // seconds since the epoch
  // Beyond the window: the last launch's rate and the device's PCI bus id.
  double launch_rate_khs = 0;
  std::string bus_id;

  // The rate to show: the window rate once the window holds kernel time (its first samples may
  // come before the first launch ends), else the last launch's.
  double shown_khs() const { return hashrate > 0 ? hashrate : launch_rate_khs; }
};

// One launch's outcome, from the scan loop: its rate, the hashes it added, the GPU's valid
// solutions so far and the time.
void gpu_stats_update(int device_index, double rate_khs, uint64_t hashes_added,
                      uint64_t valid_solutions, double now_seconds);

// One statistics sample, from the statistics thread.
struct gpu_stats_reading {
  double rate_khs = 0;
  double power_w = 0;
  int temperature_c = 0, fan_percent = 0, core_mhz = 0, memory_mhz = 0;
};
void gpu_stats_publish(int device_index, const gpu_stats_reading& reading, double now_seconds);

// A copy of a record (zeroes for an index out of range).
gpu_stats_record gpu_stats_read(int device_index);
// Zeroes every record (preparation).
void gpu_stats_reset();
// Notes the device's PCI bus id, as the driver reports it, in its record (preparation).
void gpu_stats_note_device(const gpu_ctx& ctx);

// The API's view: one entry per selected GPU, in selection order, each with its device's record.
std::vector<api_gpu_values> gpu_api_values();
// One API entry from a record (pure).
api_gpu_values gpu_api_entry(const gpu_stats_record& record);
