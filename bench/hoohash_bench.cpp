// Single-thread Hoohash v110 speed: the scalar reference and each fast path on the same job, side
// by side, plus the cost of each stage (header digest, matrix stage, transforms, final digest) and
// PEPEW.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "algo/hoohash.h"
#include "algo/hoohash_batch.h"
#include "algo/hoohash_element.h"
#include "algo/hoohash_math.h"
#include "algo/pepew.h"
#include "blake3.h"
#include "core/hex.h"

namespace {

// The first row of the shared vectors: a real mainnet-style job.
const char* job_pre_pow_hash = "a49dbc7d44ae83253823592fd388f219f3cb83639d54c9e4c3154db36f2b5157";
constexpr uint64_t job_timestamp = 1725374568455ULL;

struct fixture {
  std::unique_ptr<hoohash_state> state = std::make_unique<hoohash_state>();
  std::unique_ptr<hoohash_job> job = std::make_unique<hoohash_job>();
  fixture() {
    hex2bin(state->pre_pow_hash, job_pre_pow_hash, 32);
    state->timestamp = job_timestamp;
    hoohash_generate_matrix(state->pre_pow_hash, &state->matrix);
    hoohash_job_prepare(job.get(), state->pre_pow_hash, job_timestamp);
  }
};

fixture& shared_fixture() {
  static fixture f;
  return f;
}

void reference_hash(benchmark::State& st) {
  fixture& f = shared_fixture();
  hoohash_force_trig(hoohash_trig::automatic);
  uint64_t nonce = 1;
  uint8_t out[32];
  for (auto _ : st) {
    f.state->nonce = nonce++;
    hoohash_hash(*f.state, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetLabel("hashes/s per core = items_per_second");
}
BENCHMARK(reference_hash)->Name("hoohash/reference");

// A fast path over whole scan chunks; `trig` picks the sin/cos build (SLEEF's FMA build lets the
// kernels evaluate sin and sin/cos a vector of lanes at a time, the plain build one lane at a time).
void fast_path(benchmark::State& st, hoohash_path path, hoohash_trig trig) {
  if (!hoohash_path_supported(path)) {
    st.SkipWithError("not supported on this CPU");
    return;
  }
  fixture& f = shared_fixture();
  hoohash_force_path(path);
  hoohash_force_trig(trig);
  constexpr size_t batch = hoohash_scan_chunk;
  uint64_t nonces[batch];
  uint8_t digests[batch][32];
  uint64_t next = 1;
  for (auto _ : st) {
    for (auto& n : nonces) n = next++;
    hoohash_hash_batch(*f.job, nonces, batch, digests);
    benchmark::DoNotOptimize(digests);
  }
  hoohash_force_path(hoohash_path::automatic);
  hoohash_force_trig(hoohash_trig::automatic);
  st.SetItemsProcessed(st.iterations() * batch);
}
BENCHMARK_CAPTURE(fast_path, reference, hoohash_path::reference, hoohash_trig::automatic)
    ->Name("hoohash/batch_reference");
BENCHMARK_CAPTURE(fast_path, avx2, hoohash_path::avx2, hoohash_trig::automatic)
    ->Name("hoohash/batch_avx2");
BENCHMARK_CAPTURE(fast_path, avx512, hoohash_path::avx512, hoohash_trig::automatic)
    ->Name("hoohash/batch_avx512");
BENCHMARK_CAPTURE(fast_path, avx2_scalar_trig, hoohash_path::avx2, hoohash_trig::sleef_plain)
    ->Name("hoohash/batch_avx2_one_lane_at_a_time_sin_cos");
BENCHMARK_CAPTURE(fast_path, avx512_scalar_trig, hoohash_path::avx512, hoohash_trig::sleef_plain)
    ->Name("hoohash/batch_avx512_one_lane_at_a_time_sin_cos");

// The fast paths' matrix stage alone (final digests included), from header digests computed
// beforehand: the rest of a batch is the header digests (split/header_digest each).
void fast_matrix_stage(benchmark::State& st, hoohash_path path) {
  if (!hoohash_path_supported(path)) {
    st.SkipWithError("not supported on this CPU");
    return;
  }
  fixture& f = shared_fixture();
  hoohash_force_path(path);
  constexpr size_t batch = hoohash_scan_chunk;
  std::vector<std::array<uint8_t, 32>> header_digests(batch), out(batch);
  std::vector<uint64_t> nonces(batch);
  for (size_t k = 0; k < batch; ++k) {
    nonces[k] = k + 1;
    hoohash_header_digest(f.state->pre_pow_hash, job_timestamp, nonces[k],
                          header_digests[k].data());
  }
  for (auto _ : st) {
    hoohash_matrix_hash_batch(*f.job, reinterpret_cast<uint8_t(*)[32]>(header_digests.data()),
                              nonces.data(), batch, reinterpret_cast<uint8_t(*)[32]>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
  hoohash_force_path(hoohash_path::automatic);
  st.SetItemsProcessed(st.iterations() * batch);
}
BENCHMARK_CAPTURE(fast_matrix_stage, avx2, hoohash_path::avx2)
    ->Name("split/fast_matrix_stage_and_final_digest_avx2");
BENCHMARK_CAPTURE(fast_matrix_stage, avx512, hoohash_path::avx512)
    ->Name("split/fast_matrix_stage_and_final_digest_avx512");

void matrix_generation(benchmark::State& st) {
  fixture& f = shared_fixture();
  auto matrix = std::make_unique<hoohash_matrix>();
  for (auto _ : st) {
    hoohash_generate_matrix(f.state->pre_pow_hash, matrix.get());
    benchmark::DoNotOptimize(matrix->m[4095]);
  }
}
BENCHMARK(matrix_generation)->Name("hoohash/matrix_generation");

void job_prepare(benchmark::State& st) {
  fixture& f = shared_fixture();
  auto job = std::make_unique<hoohash_job>();
  for (auto _ : st) {
    hoohash_job_prepare(job.get(), f.state->pre_pow_hash, job_timestamp);
    benchmark::DoNotOptimize(job->scaled[4095]);
  }
}
BENCHMARK(job_prepare)->Name("hoohash/job_prepare_fast_paths");

// Cost split of one reference hash.
void stage_header_digest(benchmark::State& st) {
  fixture& f = shared_fixture();
  uint64_t nonce = 1;
  uint8_t digest[32];
  for (auto _ : st) {
    hoohash_header_digest(f.state->pre_pow_hash, job_timestamp, nonce++, digest);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(stage_header_digest)->Name("split/header_digest");

void stage_matrix(benchmark::State& st) {
  fixture& f = shared_fixture();
  std::vector<std::array<uint8_t, 32>> digests(256);
  for (size_t k = 0; k < digests.size(); ++k)
    hoohash_header_digest(f.state->pre_pow_hash, job_timestamp, k + 1, digests[k].data());
  size_t k = 0;
  uint8_t out[32];
  for (auto _ : st) {
    hoohash_matrix_hash(f.state->matrix, digests[k & 255].data(), out, k + 1);
    ++k;
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(stage_matrix)->Name("split/matrix_stage_with_transforms_and_final_digest");

void stage_transforms(benchmark::State& st) {
  // Transform evaluations with the inputs they really see: every element of this job's matrix, P
  // and V of real header digests. The reference averages a little over a hundred of them per hash
  // (see counters).
  fixture& f = shared_fixture();
  struct input {
    double m, p, v, n8;
  };
  std::vector<input> inputs;
  double transforms = 0;
  for (uint64_t nonce = 1; nonce <= 64; ++nonce) {
    uint8_t digest[32];
    hoohash_header_digest(f.state->pre_pow_hash, job_timestamp, nonce, digest);
    auto detail = std::make_unique<hoohash_detail>();
    hoohash_matrix_hash_detail(f.state->matrix, digest, nonce, detail.get());
    transforms += detail->transform_count;
    double v[64];
    hoohash::expand_nibbles(digest, v);
    for (int j = 0; j < 64; ++j)
      inputs.push_back({f.state->matrix.m[nonce * 64 + j], (double)hoohash::product_seed(digest),
                        v[j], (double)(nonce & 0xFF)});
  }
  const hoohash_host_math math = hoohash_math_current();
  size_t k = 0;
  for (auto _ : st) {
    const input& in = inputs[k++ % inputs.size()];
    benchmark::DoNotOptimize(hoohash::transform_term(in.m, in.p, in.v, in.n8, math));
  }
  st.counters["transforms_per_hash"] = transforms / 64;
}
BENCHMARK(stage_transforms)->Name("split/one_transform_evaluation");

void stage_final_digest(benchmark::State& st) {
  uint8_t mixed[32] = {1, 2, 3}, out[32];
  for (auto _ : st) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, mixed, 32);
    blake3_hasher_finalize(&hasher, out, 32);
    mixed[0] = out[0];
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(stage_final_digest)->Name("split/final_digest");

void pepew_one_shot(benchmark::State& st) {
  uint8_t header[80];
  for (int i = 0; i < 80; ++i) header[i] = (uint8_t)(i * 31 + 7);
  uint8_t out[32];
  uint32_t nonce = 0;
  for (auto _ : st) {
    memcpy(header + 76, &nonce, 4);
    ++nonce;
    pepew_hash(header, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(pepew_one_shot)->Name("pepew/one_shot_with_matrix_generation");

void pepew_scan_step(benchmark::State& st) {
  uint8_t header[80];
  for (int i = 0; i < 80; ++i) header[i] = (uint8_t)(i * 31 + 7);
  auto matrix = std::make_unique<hoohash_matrix>();
  pepew_prepare_matrix(header, matrix.get());
  uint32_t target[8] = {};
  uint8_t out[32];
  uint32_t nonce = 0;
  for (auto _ : st)
    benchmark::DoNotOptimize(pepew_try_nonce(*matrix, header, nonce++, target, out));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(pepew_scan_step)->Name("pepew/scan_step_prepared_matrix");

}  // namespace

BENCHMARK_MAIN();
