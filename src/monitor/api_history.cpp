// Bounded ring of hashrate samples.
#include "monitor/api_history.h"

void api_history::add(api_history_sample sample) {
  if (sample.khs.size() > max_devices) sample.khs.resize(max_devices);
  if (ring_.size() < capacity_) {
    ring_.push_back(std::move(sample));
    return;
  }
  ring_[next_] = std::move(sample);
  next_ = (next_ + 1) % capacity_;
}

std::vector<api_history_sample> api_history::samples() const {
  std::vector<api_history_sample> out;
  out.reserve(ring_.size());
  for (size_t i = 0; i < ring_.size(); i++) out.push_back(ring_[(next_ + i) % ring_.size()]);
  return out;
}
