// vek_kernelcheck: hashes many nonces of several jobs with the host build of the Hoohash mining
// kernel body and with the CPU's batch path, and counts the digests that differ.
//   vek_kernelcheck [--nonces N] [--jobs N] [--threads N] [--seed N] [--chain double|integer]
// --chain picks the kernel's arithmetic: doubles throughout (full-rate FP64 images, the default) or
// the plain path on integers (the other images).
//   vek_kernelcheck --warp-stats W [--jobs N] [--seed N]
// instead traces W warps of 32 consecutive nonces and prints how the transform path falls on them.
// Exit status 0 when every digest agrees, 1 when some differ, 2 on a usage error.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "algo/hoohash_batch.h"
#include "algo/hoohash_math.h"
#include "gpu/kernels/hoohash_kernel_body.h"
#include "warp_stats.h"

namespace {

struct options {
  uint64_t nonces = 1000000;
  uint64_t jobs = 8;
  uint64_t threads = 0;  // 0: one per processor
  uint64_t seed = 1;
  bool integer_chain = false;
  uint64_t warps = 0;  // --warp-stats
};

bool parse_bounded(const char* text, uint64_t low, uint64_t high, uint64_t* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

bool parse_options(int argc, char** argv, options* opt) {
  for (int i = 1; i < argc; i += 2) {
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = false;
    if (strcmp(argv[i], "--nonces") == 0) ok = parse_bounded(value, 1, 1ULL << 40, &opt->nonces);
    if (strcmp(argv[i], "--jobs") == 0) ok = parse_bounded(value, 1, 4096, &opt->jobs);
    if (strcmp(argv[i], "--threads") == 0) ok = parse_bounded(value, 1, 256, &opt->threads);
    if (strcmp(argv[i], "--seed") == 0) ok = parse_bounded(value, 0, UINT64_MAX, &opt->seed);
    if (strcmp(argv[i], "--warp-stats") == 0) ok = parse_bounded(value, 1, 1000000, &opt->warps);
    if (strcmp(argv[i], "--chain") == 0 && value != nullptr) {
      ok = strcmp(value, "double") == 0 || strcmp(value, "integer") == 0;
      opt->integer_chain = strcmp(value, "integer") == 0;
    }
    if (!ok) {
      fprintf(stderr,
              "usage: %s [--nonces N] [--jobs N] [--threads N] [--seed N] [--chain double|integer]\n",
              argv[0]);
      return false;
    }
  }
  return true;
}

uint64_t mix(uint64_t* x) {
  *x += 0x9E3779B97F4A7C15ULL;
  uint64_t z = *x;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct job {
  std::unique_ptr<hoohash_job> cpu = std::make_unique<hoohash_job>();
  std::vector<double> scaled = std::vector<double>(4096);  // M x 1e-4, the integer chain's input
  gpu_job_block block{};
  uint64_t count = 0;
};

// The job's matrix where the kernel body reads it.
struct matrix_symbols {
  const double* m;
  double element(int k) const { return m[k]; }
  bool abort_requested() const { return false; }
};

// The same, read as an integer-chain image reads it.
struct integer_symbols : matrix_symbols {
  static constexpr bool integer_chain = true;
  const double* scaled;
  uint64_t scaled_bits(int k) const { return kernel_double_bits(scaled[k]); }
};

struct chunk {
  size_t job;
  uint64_t offset;
  uint64_t count;
};

struct tally {
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> differences{0};
  std::atomic<uint64_t> over_limit{0};
  std::mutex print_lock;
};

// The kernel body's digest of nonce_base + index.
template <class Symbols>
void kernel_digest(const Symbols& symbols, const gpu_job_block& block, uint64_t index,
                   uint8_t digest[32], uint64_t* nonce) {
  uint32_t scratch[kernel_hoohash::scratch_words], words[8];
  const hoohash_nonce_hasher<Symbols> hasher(symbols, block);
  hasher(index, scratch, words, nonce);
  blake3_device::store_words(words, digest);
}

void check_chunks(const std::vector<job>& jobs, const std::vector<chunk>& chunks, bool integer,
                  tally* t) {
  std::vector<uint64_t> nonces(hoohash_batch_lanes);
  auto cpu = std::make_unique<uint8_t[][32]>(hoohash_batch_lanes);
  for (size_t c = t->next++; c < chunks.size(); c = t->next++) {
    const job& j = jobs[chunks[c].job];
    const size_t n = chunks[c].count;
    for (size_t k = 0; k < n; ++k) nonces[k] = j.block.nonce_base + chunks[c].offset + k;
    hoohash_hash_batch(*j.cpu, nonces.data(), n, cpu.get());
    const matrix_symbols symbols{j.cpu->matrix.m};
    const integer_symbols integer_form{{j.cpu->matrix.m}, j.scaled.data()};
    for (size_t k = 0; k < n; ++k) {
      uint64_t nonce = 0;
      uint8_t digest[32];
      if (integer) {
        kernel_digest(integer_form, j.block, chunks[c].offset + k, digest, &nonce);
      } else {
        kernel_digest(symbols, j.block, chunks[c].offset + k, digest, &nonce);
      }
      bool all_ff = true;
      for (uint8_t b : digest) all_ff = all_ff && b == 0xFF;
      if (all_ff) ++t->over_limit;
      if (memcmp(digest, cpu[k], 32) == 0) continue;
      if (t->differences++ < 10) {
        const std::lock_guard<std::mutex> lock(t->print_lock);
        char kernel_hex[65], cpu_hex[65];
        for (int i = 0; i < 32; ++i) {
          snprintf(kernel_hex + 2 * i, 3, "%02x", digest[i]);
          snprintf(cpu_hex + 2 * i, 3, "%02x", cpu[k][i]);
        }
        printf("difference: job %zu nonce %" PRIu64 " kernel %s cpu %s\n", chunks[c].job, nonce,
               kernel_hex, cpu_hex);
      }
    }
  }
}

int print_warp_stats(const std::vector<job>& jobs, uint64_t warps) {
  warp_tally t;
  for (uint64_t w = 0; w < warps; ++w) {
    const job& j = jobs[w % jobs.size()];
    warp_stats_add(j.block.pre_pow_hash, j.block.timestamp, j.cpu->matrix,
                   j.block.nonce_base + 32 * (w / jobs.size()), &t);
  }
  const double steps = (double)t.warp_steps, with = (double)t.steps_with_transform;
  printf("warp statistics: %" PRIu64 " warps of 32 nonces, %.1f transforms per hash\n", warps,
         (double)t.lane_transforms / (double)t.hashes);
  printf("element steps where at least one lane transforms: %.1f %% (%.3f per step)\n",
         100.0 * with / steps, with / steps);
  printf("bands such a step runs: %.2f; lane evaluations per band: sin/cos+exp %.1f %%, sin %.1f %%, "
         "1/sqrt %.1f %%\n",
         (double)t.band_runs / with, 100.0 * (double)t.band_lanes[0] / (double)t.lane_transforms,
         100.0 * (double)t.band_lanes[1] / (double)t.lane_transforms,
         100.0 * (double)t.band_lanes[2] / (double)t.lane_transforms);
  printf("band runs per warp step: sin/cos+exp, sin and 1/sqrt together %.3f\n",
         (double)t.band_runs / steps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  if (!parse_options(argc, argv, &opt)) return 2;
  if (opt.threads == 0) opt.threads = std::max(1u, std::thread::hardware_concurrency());
  hoohash_prepare_process();

  // Jobs with random headers; nonce bases spread over the 64-bit range.
  std::vector<job> jobs(opt.jobs);
  uint64_t x = opt.seed;
  for (size_t i = 0; i < jobs.size(); ++i) {
    for (int w = 0; w < 4; ++w) {
      const uint64_t r = mix(&x);
      memcpy(jobs[i].block.pre_pow_hash + 8 * w, &r, 8);
    }
    jobs[i].block.timestamp = 1700000000000ULL + mix(&x) % 100000000000ULL;
    jobs[i].block.nonce_base = mix(&x);
    jobs[i].count = opt.nonces / opt.jobs + (i < opt.nonces % opt.jobs ? 1 : 0);
    hoohash_job_prepare(jobs[i].cpu.get(), jobs[i].block.pre_pow_hash, jobs[i].block.timestamp);
    for (int k = 0; k < 4096; ++k)
      jobs[i].scaled[k] = hoohash::scaled_element(jobs[i].cpu->matrix.m[k]);
  }
  if (opt.warps != 0) return print_warp_stats(jobs, opt.warps);
  std::vector<chunk> chunks;
  for (size_t i = 0; i < jobs.size(); ++i)
    for (uint64_t off = 0; off < jobs[i].count; off += hoohash_batch_lanes)
      chunks.push_back({i, off, std::min<uint64_t>(hoohash_batch_lanes, jobs[i].count - off)});

  printf("vek_kernelcheck: %" PRIu64 " nonces over %" PRIu64 " jobs on %" PRIu64
         " threads; kernel chain %s; CPU path %s, sin/cos %s\n",
         opt.nonces, opt.jobs, opt.threads, opt.integer_chain ? "integer" : "double",
         hoohash_path_name(hoohash_path_in_use()),
         hoohash_trig_name(hoohash_trig_in_use()));
  fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  tally t;
  std::vector<std::thread> workers;
  for (uint64_t i = 0; i < opt.threads; ++i)
    workers.emplace_back(check_chunks, std::cref(jobs), std::cref(chunks), opt.integer_chain, &t);
  for (auto& w : workers) w.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("differences: %" PRIu64 " of %" PRIu64 " digests (%" PRIu64
         " nonces over the transform limit); %.1f s\n",
         t.differences.load(), opt.nonces, t.over_limit.load(), seconds);
  return t.differences.load() == 0 ? 0 : 1;
}
