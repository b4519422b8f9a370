// vek_kernelcheck: hashes many nonces of several jobs with the host build of the Hoohash mining
// kernel body and with the CPU's batch path, and counts the digests that differ.
//   vek_kernelcheck [--nonces N] [--jobs N] [--threads N] [--seed N]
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

namespace {

struct options {
  uint64_t nonces = 1000000;
  uint64_t jobs = 8;
  uint64_t threads = 0;  // 0: one per processor
  uint64_t seed = 1;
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
    if (!ok) {
      fprintf(stderr, "usage: %s [--nonces N] [--jobs N] [--threads N] [--seed N]\n", argv[0]);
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
  gpu_job_block block{};
  uint64_t count = 0;
};

// The job's matrix where the kernel body reads it.
struct matrix_symbols {
  const double* m;
  double element(int k) const { return m[k]; }
  bool abort_requested() const { return false; }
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

void check_chunks(const std::vector<job>& jobs, const std::vector<chunk>& chunks, tally* t) {
  std::vector<uint64_t> nonces(hoohash_batch_lanes);
  auto cpu = std::make_unique<uint8_t[][32]>(hoohash_batch_lanes);
  uint32_t scratch[kernel_hoohash::scratch_words];
  for (size_t c = t->next++; c < chunks.size(); c = t->next++) {
    const job& j = jobs[chunks[c].job];
    const size_t n = chunks[c].count;
    for (size_t k = 0; k < n; ++k) nonces[k] = j.block.nonce_base + chunks[c].offset + k;
    hoohash_hash_batch(*j.cpu, nonces.data(), n, cpu.get());
    const matrix_symbols symbols{j.cpu->matrix.m};
    const hoohash_nonce_hasher<matrix_symbols> hasher(symbols, j.block);
    for (size_t k = 0; k < n; ++k) {
      uint32_t words[8];
      uint64_t nonce = 0;
      hasher(chunks[c].offset + k, scratch, words, &nonce);
      uint8_t digest[32];
      blake3_device::store_words(words, digest);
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
  }
  std::vector<chunk> chunks;
  for (size_t i = 0; i < jobs.size(); ++i)
    for (uint64_t off = 0; off < jobs[i].count; off += hoohash_batch_lanes)
      chunks.push_back({i, off, std::min<uint64_t>(hoohash_batch_lanes, jobs[i].count - off)});

  printf("vek_kernelcheck: %" PRIu64 " nonces over %" PRIu64 " jobs on %" PRIu64
         " threads; CPU path %s, sin/cos %s\n",
         opt.nonces, opt.jobs, opt.threads, hoohash_path_name(hoohash_path_in_use()),
         hoohash_trig_name(hoohash_trig_in_use()));
  fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  tally t;
  std::vector<std::thread> workers;
  for (uint64_t i = 0; i < opt.threads; ++i)
    workers.emplace_back(check_chunks, std::cref(jobs), std::cref(chunks), &t);
  for (auto& w : workers) w.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("differences: %" PRIu64 " of %" PRIu64 " digests (%" PRIu64
         " nonces over the transform limit); %.1f s\n",
         t.differences.load(), opt.nonces, t.over_limit.load(), seconds);
  return t.differences.load() == 0 ? 0 : 1;
}
