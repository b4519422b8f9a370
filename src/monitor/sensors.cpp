// Sensors thread: CPU temperature from hwmon, clock from /proc/cpuinfo, and the published triple.
#include "monitor/sensors.h"

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "core/handles.h"
#include "core/host_files.h"
#include "core/log.h"
#include "core/runtime.h"
#include "monitor/sensor_files.h"

cpu_sensor_values cpu_sensors;
annotated_mutex sensors_lock;

void get_cpu_sensors(double* temp_c, double* mhz, double* power_w) {
  mutex_lock guard(sensors_lock);
  if (temp_c) *temp_c = cpu_sensors.cpu_temp_c;
  if (mhz) *mhz = cpu_sensors.cpu_mhz;
  if (power_w) *power_w = cpu_sensors.cpu_power_w;
}

double read_hwmon_temperature() {
  for (const std::string& entry : list_host_dir("/sys/class/hwmon")) {
    if (entry.compare(0, 5, "hwmon") != 0) continue;
    std::string name;
    if (!read_first_line("/sys/class/hwmon/" + entry + "/name", name)) continue;
    if (name.find("coretemp") == std::string::npos && name.find("k10temp") == std::string::npos &&
        name.find("zenpower") == std::string::npos)
      continue;
    for (int index = 1; index <= 2; index++) {
      long long millidegrees = 0;
      std::string path = "/sys/class/hwmon/" + entry + "/temp" + std::to_string(index) + "_input";
      if (read_decimal(path, millidegrees) && millidegrees > 0) return millidegrees / 1000.0;
    }
  }
  return -1;
}

double read_cpuinfo_mhz() {
  owned_file f_owner(fopen(host_path("/proc/cpuinfo").c_str(), "r"));
  FILE* f = f_owner.get();
  if (f == nullptr) return -1;
  char line[512];
  double mhz = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    double value;
    if (sscanf(line, "cpu MHz\t: %lf", &value) == 1) {
      mhz = value;
      break;
    }
  }
  return mhz;
}

void sample_cpu_sensors(cpu_load_history& history) {
  double temp = read_hwmon_temperature();
  double mhz = read_cpuinfo_mhz();
  double power = read_cpu_power(history);
  mutex_lock guard(sensors_lock);
  cpu_sensors.cpu_temp_c = temp;
  cpu_sensors.cpu_mhz = mhz;
  cpu_sensors.cpu_power_w = power;
}

void sensors_thread(thread_info* thr) {
  pthread_setname_np(pthread_self(), "sensors-thread");
  cpu_load_history history;
  while (keep_running.load(std::memory_order_relaxed)) {
    sample_cpu_sensors(history);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  if (thr != nullptr && thr->queue != nullptr) queue_freeze(thr->queue);
}

int start_sensors_thread() {
  thread_info* slot = &thr_info[slot_sensors(thread_count)];
  slot->id = slot_sensors(thread_count);
  if (slot->queue == nullptr && !slot_create_queue(slot)) return -1;
  int rc = start_thread(slot, sensors_thread);
  if (rc != 0) log_printf(LOG_ERR, "sensor thread create failed");
  return rc;
}
