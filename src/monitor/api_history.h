// The API's own record of hashrates over time: a bounded ring of samples, one rate per device
// (CPU first, then each GPU), kept by the API thread for the status page's chart.
#pragma once

#include <cstddef>
#include <vector>

struct api_history_sample {
  double uptime_s = 0;      // API uptime when taken
  std::vector<double> khs;  // CPU threads together, then GPU 0, GPU 1, ...
};

class api_history {
 public:
  static constexpr size_t max_devices = 17;  // the CPU and up to 16 GPUs

  explicit api_history(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  // Adds a sample, dropping the oldest when full; rates beyond max_devices are not kept.
  void add(api_history_sample sample);
  // Oldest first.
  std::vector<api_history_sample> samples() const;
  size_t size() const { return ring_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
  size_t next_ = 0;  // where the next sample goes once the ring is full
  std::vector<api_history_sample> ring_;
};
