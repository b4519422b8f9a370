// Persistence mode, clock locks, core offsets and fan speeds through nvidia-smi, nvtool and
// nvidia-settings, each started from an argument vector.
#include "gpu/gpu_tools.h"

#include <atomic>

#include "core/log.h"
#include "gpu/device_names.h"
#include "gpu/tool_runner.h"

namespace {

// Set by gpu_tools_probe; until that runs, every path takes the nvidia-smi or nvidia-settings
// route.
std::atomic<bool> nvtool_present{false};
std::atomic<bool> nvctl_present{false};

constexpr size_t tool_output_bytes = 4096;
constexpr size_t persistence_output_bytes = 511;
// nvidia-settings output is read up to this cap, and the shown text is cut to the same length.
constexpr size_t settings_text_bytes = 4094;
// The most bytes of marker lines a log line carries.
constexpr size_t settings_marked_bytes = 1022;

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

std::string number(int value) { return std::to_string(value); }

// The marked lines without their last newline, which the log line adds itself.
std::string trimmed(std::string text) {
  // Drops a single trailing newline only.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Success is judged by the output's text, not the exit status. Output with neither phrase logs
// nothing.
void apply_persistence(int cuda_index, int nvml) {
  const std::vector<std::string> command = gpu_persistence_command(nvml, tool_running_as_root());
  log_printf(LOG_INFO, "Setting persistence mode with command: %s",
             tool_command_text(command).c_str());
  const tool_result r = tool_run(command, persistence_output_bytes);
  if (!r.started) {
    log_printf(LOG_WARNING, "Failed to run nvidia-smi for persistence mode on device %d (NVML #%d)",
               cuda_index, nvml);
    return;
  }
  if (contains(r.output, "Enabled persistence mode") ||
      contains(r.output, "Persistence mode is already enabled"))
    log_printf(LOG_HIGHLIGHT, "Enabled persistence mode for device %d (NVML #%d)", cuda_index,
               nvml);
}

void lock_core_clock(int cuda_index, int nvml, int mhz) {
  // nvtool presence is read at each call. Both the nvtool and the nvidia-smi paths count output
  // containing "clocks set to" as success.
  const bool nvtool = gpu_nvtool_present();
  log_printf(LOG_INFO, "Setting OC for CUDA device %d: core clock %d MHz", cuda_index, mhz);
  const std::vector<std::string> command =
      gpu_core_lock_command(nvml, mhz, nvtool, tool_running_as_root());
  const std::string text = tool_command_text(command);
  if (nvtool) log_printf(LOG_INFO, "Setting core clock with nvtool: %s", text.c_str());
  log_printf(LOG_INFO, "Locking core clock with command: %s", text.c_str());
  const tool_result r = tool_run(command, tool_output_bytes);
  if (!r.started)
    log_printf(LOG_WARNING, "Failed to run tool for core clock on device %d (NVML #%d)", cuda_index,
               nvml);
  else if (contains(r.output, "clocks set to"))
    log_printf(LOG_HIGHLIGHT, "Locked Core clock for device %d (NVML #%d)", cuda_index, nvml);
  else
    log_printf(LOG_WARNING, "Failed to lock Core clock for device %d (NVML #%d): ", cuda_index,
               nvml);
}

void lock_memory_clock(int cuda_index, int nvml, int mhz) {
  const bool nvtool = gpu_nvtool_present();
  log_printf(LOG_INFO, "Setting OC for CUDA device %d: memory clock %d MHz", cuda_index, mhz);
  const std::vector<std::string> command =
      gpu_memory_lock_command(nvml, mhz, nvtool, tool_running_as_root());
  const std::string text = tool_command_text(command);
  if (nvtool) log_printf(LOG_INFO, "Setting mem clock with nvtool: %s", text.c_str());
  log_printf(LOG_INFO, "Locking memory clock with command: %s", text.c_str());
  const tool_result r = tool_run(command, tool_output_bytes);
  if (!r.started)
    log_printf(LOG_WARNING, "Failed to run nvidia-smi for memory clock on device %d (NVML #%d)",
               cuda_index, nvml);
  else if (contains(r.output, "clocks set to"))
    log_printf(LOG_HIGHLIGHT, "Locked Memory clock for device %d (NVML #%d)", cuda_index, nvml);
  else
    log_printf(LOG_WARNING, "Failed to lock Memory clock for device %d (NVML #%d)", cuda_index,
               nvml);
}

void nvtool_offset(int cuda_index, int nvml, int offset) {
  log_printf(LOG_INFO, "Setting OC for CUDA device %d: core offset %+d MHz", cuda_index, offset);
  const std::vector<std::string> command = gpu_nvtool_offset_command(nvml, offset);
  // Only reached when nvtool is present; the debug line is logged after the tool has already run.
  const tool_result r = tool_run(command, tool_output_bytes);
  if (settings.opt_debug)
    log_printf(LOG_DEBUG, "Setting core offset with nvtool: %s",
               tool_command_text(command).c_str());
  if (!r.started)
    log_printf(LOG_WARNING, "Failed to run %s for core offset on device %d (NVML #%d)", "nvtool",
               cuda_index, nvml);
  else if (contains(r.output, "clocks set to"))
    log_printf(LOG_HIGHLIGHT, "Locked Core offset for device %d (NVML #%d)", cuda_index, nvml);
  else
    log_printf(LOG_WARNING, "Failed to lock Core offset for device %d (NVML #%d): %s", cuda_index,
               nvml, r.output.c_str());
}

// nvidia-settings: false when it could not be started (already reported).
bool run_settings(const std::vector<std::string>& command, const char* marker, tool_result* r,
                  settings_output* shown) {
  *r = tool_run(command, settings_text_bytes);
  // A tool that cannot be started is reported here, so callers just return.
  if (!r->started) {
    log_printf(LOG_ERR, "Failed to run nvidia-settings: popen() failed");
    return false;
  }
  *shown = gpu_settings_output(r->output, marker);
  return true;
}

// The target is "gpu:" plus the selection position, not the CUDA or NVML index. A nonzero status
// or "ERROR" anywhere in the output logs the whole captured text; otherwise only the lines
// containing "GPU" are shown.
void settings_offset(int list_position, int offset) {
  tool_result r;
  settings_output shown;
  if (!run_settings(gpu_settings_offset_command(list_position, offset), "GPU", &r, &shown)) return;
  if (r.status != 0 || contains(r.output, "ERROR"))
    log_printf(LOG_ERR, "nvidia-settings core offset  failed for gpu:%d (rc=%d):\n%s",
               list_position, r.status, trimmed(shown.text).c_str());
  else if (!shown.marked.empty())
    log_printf(LOG_INFO, "[GPU %d] core offset set to %d using nvidia-settings \n%s", list_position,
               offset, trimmed(shown.marked).c_str());
  else
    log_printf(LOG_INFO,
               "[GPU %d] core offset set to %d using nvidia-settings , but no output found.",
               list_position, offset);
}

// The fan number is the clock record's index. Success shows only the lines that name
// GPUTargetFanSpeed.
void settings_fan(int fan, int percent) {
  tool_result r;
  settings_output shown;
  if (!run_settings(gpu_settings_fan_command(fan, percent), "GPUTargetFanSpeed", &r, &shown))
    return;
  if (r.status != 0 || contains(r.output, "ERROR"))
    log_printf(LOG_ERR, "nvidia-settings fan set failed for fan:%d (rc=%d):\n%s", fan, r.status,
               trimmed(shown.text).c_str());
  else if (!shown.marked.empty())
    log_printf(LOG_INFO, "[FAN %d] FAN set to %d%% using nvidia-settings (fan:%d)\n%s", fan,
               percent, fan, trimmed(shown.marked).c_str());
  else
    log_printf(LOG_INFO,
               "[FAN %d] FAN set to %d%% using nvidia-settings (fan:%d), but no GPUTargetFanSpeed "
               "output found.",
               fan, percent, fan);
}

}  // namespace

void gpu_tools_probe() {
  // A tool counts as present when its --help exits with status 0.
  nvtool_present.store(tool_run_quiet({"nvtool", "--help"}) == 0);
  nvctl_present.store(tool_run_quiet({"nvctl", "--help"}) == 0);
}

bool gpu_nvtool_present() { return nvtool_present.load(); }

std::vector<std::string> gpu_persistence_command(int nvml, bool as_root) {
  // The vector passes through tool_privileged with the caller's as_root flag.
  return tool_privileged({"nvidia-smi", "-i", number(nvml), "-pm", "1"}, as_root);
}

std::vector<std::string> gpu_core_lock_command(int nvml, int mhz, bool nvtool, bool as_root) {
  // The nvtool command is returned as it is, without tool_privileged. On the nvidia-smi path, NVML
  // 1 at 1500 MHz gives "-i 1 -lgc 1500,1500", the same value as both limits.
  if (nvtool) return {"nvtool", "--set-core-clock", number(mhz), "--gpu", number(nvml)};
  return tool_privileged(
      {"nvidia-smi", "-i", number(nvml), "-lgc", number(mhz) + "," + number(mhz)}, as_root);
}

std::vector<std::string> gpu_memory_lock_command(int nvml, int mhz, bool nvtool, bool as_root) {
  if (nvtool) return {"nvtool", "--set-mem-clock", number(mhz), "--gpu", number(nvml)};
  return tool_privileged(
      {"nvidia-smi", "-i", number(nvml), "-lmc", number(mhz) + "," + number(mhz)}, as_root);
}

std::vector<std::string> gpu_nvtool_offset_command(int nvml, int offset) {
  return {"nvtool", "--set-core-offset", number(offset), "--gpu", number(nvml)};
}

std::vector<std::string> gpu_settings_offset_command(int list_position, int offset) {
  // The whole assignment is one argument. Example: position 0, offset -50 gives
  // "[gpu:0]/GPUGraphicsClockOffsetAllPerformanceLevels=-50".
  return {"nvidia-settings", "-a",
          "[gpu:" + number(list_position) +
              "]/GPUGraphicsClockOffsetAllPerformanceLevels=" + number(offset)};
}

std::vector<std::string> gpu_settings_fan_command(int fan, int percent) {
  return {"nvidia-settings", "-a",
          "[fan:" + number(fan) + "]/GPUTargetFanSpeed=" + number(percent)};
}

// Marked lines are searched across the whole output, not just the cut text, and keep their
// newlines; a last line without one counts too. The first marked line that would take the total
// past 1022 bytes ends the collection, so it and every later one are dropped.
settings_output gpu_settings_output(const std::string& output, const std::string& marker) {
  settings_output shown;
  shown.text = output.substr(0, settings_text_bytes);
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    end = end == std::string::npos ? output.size() : end + 1;
    const std::string line = output.substr(start, end - start);
    if (line.find(marker) != std::string::npos) {
      if (shown.marked.size() + line.size() > settings_marked_bytes) break;
      shown.marked += line;
    }
    start = end;
  }
  return shown;
}

void gpu_apply_clocks(int cuda_index, int list_position, const gpu_clock_record& record,
                      bool x_usable) {
  // A CUDA index beyond the clock records or a disabled record changes nothing.
  if (cuda_index < 0 || cuda_index >= max_gpu_clock_records || !record.enabled) return;
  // A record with an offset but no core or memory clock also changes nothing.
  if (record.core_clock <= 0 && record.mem_clock <= 0) return;
  const int nvml = gpu_nvml_index(cuda_index);
  if (nvml < 0) {
    log_printf(LOG_WARNING, "Failed to map CUDA device %d to NVML index", cuda_index);
    return;
  }
  if (record.core_clock > 0) {
    // Persistence is set only on the nvidia-smi path, and before the core lock.
    if (!gpu_nvtool_present()) apply_persistence(cuda_index, nvml);
    lock_core_clock(cuda_index, nvml, record.core_clock);
  }
  if (record.mem_clock > 0) lock_memory_clock(cuda_index, nvml, record.mem_clock);
  if (record.core_offset == 0) return;
  // An offset goes through nvtool when present, else through nvidia-settings when X is usable,
  // else it is only warned about.
  if (gpu_nvtool_present())
    nvtool_offset(cuda_index, nvml, record.core_offset);
  else if (x_usable)
    settings_offset(list_position, record.core_offset);
  else
    log_printf(LOG_WARNING, "Core offset for device %d (NVML #%d): not possible without nvtool :(",
               cuda_index, nvml);
}

void gpu_apply_fans(const gpu_clock_record (&records)[max_gpu_clock_records]) {
  // Every record with a positive fan speed is applied, whether or not the record is enabled.
  for (int i = 0; i < max_gpu_clock_records; i++)
    if (records[i].fan_speed > 0) settings_fan(i, records[i].fan_speed);
}
