// XELIS v3 speed: the portable path and the AES-NI/AVX2 path on the same work, side by side, on
// one thread and on two (each thread its own scratchpad; items/s is then the total), plus the cost
// of the fill and the final digest alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "algo/xelis_chacha.h"
#include "algo/xelis_v3.h"
#include "algo/xelis_v3_stages.h"

namespace {

void fill_work(uint8_t work[xelis_work_size]) {
  for (size_t k = 0; k < xelis_work_size; ++k) work[k] = (uint8_t)(k * 37 + 11);
}

void whole_hash(benchmark::State& st, xelis_path path) {
  if (!xelis_path_supported(path)) {
    st.SkipWithError("not supported on this CPU");
    return;
  }
  auto scratch = std::make_unique<xelis_scratch>();
  uint8_t work[xelis_work_size], out[xelis_hash_size];
  fill_work(work);
  uint64_t nonce = (uint64_t)st.thread_index() << 48;
  for (auto _ : st) {
    memcpy(work + 40, &nonce, sizeof nonce);  // where the scan puts the nonce
    ++nonce;
    xelis_hash_v3_on(path, work, scratch.get(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetLabel("hashes/s = items_per_second");
}
BENCHMARK_CAPTURE(whole_hash, portable, xelis_path::portable)
    ->Name("xelis/portable")
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(whole_hash, aesni_avx2, xelis_path::aesni_avx2)
    ->Name("xelis/aesni-avx2")
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

void fill_stage(benchmark::State& st, bool wide) {
  if (wide && !__builtin_cpu_supports("avx2")) {
    st.SkipWithError("no AVX2");
    return;
  }
  auto scratch = std::make_unique<xelis_scratch>();
  uint8_t work[xelis_work_size];
  fill_work(work);
  for (auto _ : st) {
    xelis_fill_scratchpad(work, scratch.get(), wide ? chacha_keystream_avx2 : chacha_keystream);
    benchmark::DoNotOptimize(scratch->words[0]);
  }
  st.SetBytesProcessed(st.iterations() * (int64_t)xelis_scratch_bytes);
}
BENCHMARK_CAPTURE(fill_stage, portable, false)->Name("xelis/stage/fill-chacha8-portable");
BENCHMARK_CAPTURE(fill_stage, avx2, true)->Name("xelis/stage/fill-chacha8-avx2");

void digest_stage(benchmark::State& st) {
  auto scratch = std::make_unique<xelis_scratch>();
  uint8_t out[xelis_hash_size];
  for (auto _ : st) {
    xelis_digest_scratchpad(*scratch, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * (int64_t)xelis_scratch_bytes);
}
BENCHMARK(digest_stage)->Name("xelis/stage/digest-blake3");

}  // namespace

BENCHMARK_MAIN();
