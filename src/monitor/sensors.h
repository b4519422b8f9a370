// CPU package temperature, clock and power: the sources, one sampling pass and the sensors thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/thread_annotations.h"

struct thread_info;

// The published triple; -1 = no source gave a value, 0 = not sampled yet. Guarded by sensors_lock.
struct cpu_sensor_values {
  double cpu_temp_c = 0;
  double cpu_mhz = 0;
  double cpu_power_w = 0;
};
extern annotated_mutex sensors_lock;
extern cpu_sensor_values cpu_sensors GUARDED_BY(sensors_lock);

// Copies the triple under sensors_lock; any pointer may be null.
void get_cpu_sensors(double* temp_c, double* mhz, double* power_w);

// Remembered between samples by the load estimate.
struct cpu_load_history {
  bool have_previous = false;
  uint64_t busy = 0;
  uint64_t total = 0;
  double last_load = 0;
};

// Each source returns the reading or -1 (power sources: a value above 0, or -1).
double read_hwmon_temperature();
double read_cpuinfo_mhz();
double read_powercap_power();
double read_msr_power();
double read_hwmon_power();
double estimate_power_from_load(cpu_load_history& history);
double read_cpu_power(cpu_load_history& history);  // the four sources in order

// The pure arithmetic of the two counter sources.
double powercap_watts(uint64_t first_uj, uint64_t second_uj, double elapsed_s);
double msr_watts(uint64_t first, uint64_t second, unsigned energy_unit_bits, double elapsed_s);
// Load in percent from two /proc/stat samples (first sample: no history).
double load_percent(cpu_load_history& history, uint64_t busy, uint64_t total);

// The pause between the two counter reads (20 ms). Tests replace it to move a counter meanwhile.
using sensor_pause_fn = void (*)();
void set_sensor_pause(sensor_pause_fn pause);  // nullptr restores the default
// How a register is read: fills *value and returns true. Tests replace it to fake a missing
// register.
using msr_read_fn = bool (*)(int cpu, uint32_t reg, uint64_t* value);
void set_msr_reader(msr_read_fn reader);  // nullptr restores the device-file reader
bool read_msr_device(int cpu, uint32_t reg, uint64_t* value);

// One pass: the three readings, published together.
void sample_cpu_sensors(cpu_load_history& history);

// Thread body and its start-up step (slot thread_count + 5). Returns the start_thread result; on
// failure it has already logged "sensor thread create failed".
void sensors_thread(thread_info* thr);
int start_sensors_thread();
