// The autotuner's candidate grids, batch scaling, scoring and fallback (see the header).
#include "gpu/autotune_search.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

constexpr uint64_t calibration_min_hashes = 10000;
constexpr int full_oversubscription_max = 4;
constexpr int fallback_threads_per_block = 128;
constexpr int32_t fallback_batch = 10000;

bool budget_spent(const autotune_probe& probe, double budget_seconds, double started) {
  return budget_seconds > 0 && probe.now() - started >= budget_seconds;
}

int occupancy_of(const autotune_probe& probe, int threads_per_block) {
  return std::max(1, probe.occupancy(threads_per_block));
}

// Calibrates, then times `launches` launches (2 or 3) of the scaled batch; false when any launch
// failed or nothing was hashed. The median of two is the larger time.
bool measure(const autotune_device& device, const autotune_probe& probe, int threads_per_block,
             int blocks_per_sm, int occupancy, int oversubscription, int launches,
             autotune_candidate* out) {
  autotune_candidate c;
  c.threads_per_block = threads_per_block;
  c.blocks_per_sm = std::max(1, std::min(blocks_per_sm, occupancy));
  c.warp_fill = autotune_warp_fill(c.blocks_per_sm, threads_per_block, device.warp_size,
                                   device.max_threads_per_sm);
  c.oversubscription = oversubscription;
  c.blocks = autotune_grid_blocks(c.blocks_per_sm, device.sms, oversubscription);
  const uint64_t threads =
      static_cast<uint64_t>(c.blocks) * static_cast<uint64_t>(threads_per_block);
  const uint64_t calibration = std::max(threads, calibration_min_hashes);
  uint64_t done = 0;
  const double calibration_seconds =
      probe.time_launch(c.blocks, threads_per_block, calibration, &done);
  if (!(calibration_seconds > 0)) return false;
  c.batch = autotune_batch_size(threads, calibration, calibration_seconds * 1000);
  double times[3] = {0, 0, 0};
  double total_time = 0, total_hashes = 0;
  launches = std::clamp(launches, 2, 3);
  for (int i = 0; i < launches; i++) {
    done = 0;
    times[i] = probe.time_launch(c.blocks, threads_per_block, c.batch, &done);
    if (!(times[i] > 0) || done == 0) return false;
    total_time += times[i];
    total_hashes += static_cast<double>(done);
  }
  // Two or three times: the middle one, or the larger of two.
  if (launches == 2)
    c.median_time = std::max(times[0], times[1]);
  else
    c.median_time =
        std::max(std::min(times[0], times[1]), std::min(std::max(times[0], times[1]), times[2]));
  c.hashrate = total_hashes / total_time;
  if (!(c.hashrate > 0)) return false;
  *out = c;
  return true;
}

// Keeps the running best and reports the candidate.
void consider(const autotune_candidate& c, const autotune_probe& probe, bool datacentre_fast,
              autotune_outcome* outcome) {
  const bool best = !outcome->found || autotune_better(c, outcome->best, datacentre_fast);
  if (best) outcome->best = c;
  outcome->found = true;
  outcome->tested++;
  if (probe.on_candidate) probe.on_candidate(c, best);
}

struct progress {
  int total = 0;
  int done = 0;
  int last_reported = 0;

  void count(const autotune_probe& probe, double started) {
    done++;
    if (total <= 0) return;
    const int percent = static_cast<int>(static_cast<int64_t>(done) * 100 / total);
    if (percent > 99 || percent < last_reported + 5) return;
    const double elapsed = probe.now() - started;
    if (probe.on_progress) probe.on_progress(percent, elapsed * total / done - elapsed);
    last_reported = percent;
  }
};

// The fast search's blocks-per-SM candidates for one block size.
std::vector<int> fast_blocks_per_sm(const autotune_device& device, int threads_per_block,
                                    int occupancy, bool second_pass) {
  const int warps = (threads_per_block + device.warp_size - 1) / device.warp_size;
  const int mid = std::max(1, std::min((warps + 19) / warps, occupancy));
  std::vector<int> out = {1, mid, occupancy};
  if (second_pass && occupancy - mid >= 3) out.push_back((occupancy + mid + 1) / 2);
  if (device.datacentre)
    for (int b = mid + 1; b < occupancy; b++) out.push_back(b);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<int> fast_base_sizes(bool datacentre) {
  std::vector<int> out;
  for (int t = 64; t <= 256; t += 16) out.push_back(t);
  if (datacentre) std::reverse(out.begin(), out.end());
  return out;
}

std::vector<int> fast_extended_sizes(const autotune_device& device) {
  const int limit = device.max_threads_per_block;
  const bool dc = device.datacentre;
  std::vector<int> out;
  if (limit < 192) return out;
  out.push_back(192);
  if (dc && limit >= 224) out.push_back(224);
  if (limit >= 256) out.push_back(256);
  if (dc && limit >= 288) out.push_back(288);
  if (limit >= 320) out.push_back(320);
  if (dc)
    for (int t : {384, 512, 768, 1024})
      if (limit >= t) out.push_back(t);
  return out;
}

}  // namespace

double autotune_batch_multiplier(double calibration_ms) {
  double m = std::clamp(140.0 / calibration_ms, 0.25, 48.0);
  if (calibration_ms * m < 90) m = std::min(48.0, m * 90 / (calibration_ms * m));
  return m;
}

uint64_t autotune_batch_size(uint64_t threads, uint64_t calibration_hashes, double calibration_ms) {
  const double scaled = std::nearbyint(static_cast<double>(calibration_hashes) *
                                       autotune_batch_multiplier(calibration_ms));
  const uint64_t n = scaled >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(scaled);
  return std::max(threads, n);
}

double autotune_warp_fill(int blocks_per_sm, int threads_per_block, int warp_size,
                          int max_threads_per_sm) {
  if (warp_size <= 0 || max_threads_per_sm < warp_size) return 0;
  const int warps = (threads_per_block + warp_size - 1) / warp_size;
  const double fill = static_cast<double>(blocks_per_sm) * warps / (max_threads_per_sm / warp_size);
  return std::min(1.0, fill);
}

int64_t autotune_grid_blocks(int blocks_per_sm, int sms, int oversubscription) {
  const int64_t row = static_cast<int64_t>(blocks_per_sm) * sms;
  const int64_t blocks = row * oversubscription;
  return blocks > INT32_MAX ? row : blocks;
}

bool autotune_better(const autotune_candidate& c, const autotune_candidate& b,
                     bool datacentre_fast) {
  double hc = c.hashrate;
  const double hb = b.hashrate;
  if (datacentre_fast && c.threads_per_block > b.threads_per_block)
    hc *= 1 + (c.threads_per_block - b.threads_per_block) / 64.0 * 0.004;
  if (hc > 1.01 * hb) return true;
  if (std::fabs(hc - hb) > 0.01 * hb) return false;
  if (c.warp_fill > b.warp_fill + 0.05) return true;
  if (std::fabs(c.warp_fill - b.warp_fill) <= 0.05)
    return datacentre_fast ? c.threads_per_block > b.threads_per_block
                           : c.threads_per_block < b.threads_per_block;
  return false;
}

std::vector<int> autotune_full_block_sizes(const autotune_device& device) {
  std::vector<int> out;
  const int limit = std::min(1024, device.max_threads_per_block);
  if (device.warp_size <= 0) return out;
  for (int t = device.warp_size; t <= limit; t += device.warp_size) out.push_back(t);
  return out;
}

int autotune_count_configurations(const autotune_device& device, const autotune_probe& probe) {
  int count = 0;
  for (int t : autotune_full_block_sizes(device))
    count += full_oversubscription_max * occupancy_of(probe, t);
  return count;
}

autotune_outcome autotune_full_search(const autotune_device& device, const autotune_probe& probe,
                                      double budget_seconds, double started) {
  autotune_outcome outcome;
  progress counter;
  counter.total = outcome.configurations = autotune_count_configurations(device, probe);
  for (int t : autotune_full_block_sizes(device)) {
    if (budget_spent(probe, budget_seconds, started)) return outcome;
    const int occupancy = occupancy_of(probe, t);
    for (int b = 1; b <= occupancy; b++) {
      if (budget_spent(probe, budget_seconds, started)) return outcome;
      for (int k = 1; k <= full_oversubscription_max; k++) {
        if (budget_spent(probe, budget_seconds, started)) return outcome;
        autotune_candidate c;
        if (measure(device, probe, t, b, occupancy, k, 3, &c)) consider(c, probe, false, &outcome);
        counter.count(probe, started);
      }
    }
  }
  return outcome;
}

autotune_outcome autotune_fast_search(const autotune_device& device, const autotune_probe& probe,
                                      double budget_seconds, double started) {
  autotune_outcome outcome;
  const int rounds = device.sms < 100 ? 2 : 3;
  const bool dc = device.datacentre;
  double lowest = 0, highest = 0;
  auto pass = [&](const std::vector<int>& sizes, bool second) {
    for (int t : sizes) {
      if (t > device.max_threads_per_block) continue;
      const int occupancy = occupancy_of(probe, t);
      for (int b : fast_blocks_per_sm(device, t, occupancy, second)) {
        if (budget_spent(probe, budget_seconds, started)) return;
        autotune_candidate c;
        if (!measure(device, probe, t, b, occupancy, rounds, rounds, &c)) continue;
        if (!second) {
          lowest = outcome.tested == 0 ? c.hashrate : std::min(lowest, c.hashrate);
          highest = std::max(highest, c.hashrate);
        }
        consider(c, probe, dc, &outcome);
      }
    }
  };
  pass(fast_base_sizes(dc), false);
  const std::vector<int> extended = fast_extended_sizes(device);
  if (extended.empty() || budget_spent(probe, budget_seconds, started)) return outcome;
  const double spread = highest > 0 ? (highest - lowest) / highest : 0;
  const bool wanted = dc ? spread > 0.04 : (outcome.best.warp_fill < 0.35 || spread > 0.04);
  if (wanted) pass(extended, true);
  return outcome;
}

autotune_result autotune_fallback(int sms, int occupancy_at_128) {
  autotune_result r;
  r.threads_per_block = fallback_threads_per_block;
  r.num_blocks = std::max(1, sms) * std::max(1, occupancy_at_128);
  r.batch_size = fallback_batch;
  return r;
}

autotune_result autotune_result_from(const autotune_candidate& best) {
  autotune_result r;
  r.threads_per_block = best.threads_per_block;
  r.num_blocks = static_cast<int32_t>(std::min<int64_t>(best.blocks, INT32_MAX));
  r.best_hashrate = best.hashrate;
  r.median_time = best.median_time;
  r.stddev_time = 0;
  r.batch_size = static_cast<int32_t>(std::min<uint64_t>(best.batch, INT32_MAX));
  r.warp_fill = best.warp_fill;
  return r;
}
