// XELIS v3 speed: the portable path and the AES-NI/AVX2 path on the same work, side by side, on
// one thread and on two (each thread its own scratchpad; items/s is then the total), the fast path
// with its pad on a transparent huge page or in a miner thread's scan state, and the cost of the
// fill and the final digest alone.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "algo/xelis_chacha.h"
#include "algo/xelis_v3.h"
#include "algo/xelis_v3_stages.h"
#include "core/settings.h"
#include "cpu/scan_state.h"

namespace {

void fill_work(uint8_t work[xelis_work_size]) {
  for (size_t k = 0; k < xelis_work_size; ++k) work[k] = (uint8_t)(k * 37 + 11);
}

void hash_loop(benchmark::State& st, xelis_path path, xelis_scratch* scratch) {
  uint8_t work[xelis_work_size], out[xelis_hash_size];
  fill_work(work);
  uint64_t nonce = (uint64_t)st.thread_index() << 48;
  for (auto _ : st) {
    memcpy(work + 40, &nonce, sizeof nonce);  // where the scan puts the nonce
    ++nonce;
    xelis_hash_v3_on(path, work, scratch, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}

void whole_hash(benchmark::State& st, xelis_path path) {
  if (!xelis_path_supported(path)) {
    st.SkipWithError("not supported on this CPU");
    return;
  }
  auto scratch = std::make_unique<xelis_scratch>();
  hash_loop(st, path, scratch.get());
  st.SetLabel("hashes/s = items_per_second");
}

// AnonHugePages of the mapping holding address, from /proc/self/smaps (-1 when not found).
long anon_huge_kb(const void* address) {
  FILE* smaps = fopen("/proc/self/smaps", "r");
  if (!smaps) return -1;
  char line[256];
  bool inside = false;
  long kb = -1;
  while (fgets(line, sizeof line, smaps)) {
    unsigned long start = 0, end = 0;
    if (sscanf(line, "%lx-%lx ", &start, &end) == 2 && strchr(line, '-') < strchr(line, ' ')) {
      inside = (uintptr_t)address >= start && (uintptr_t)address < end;
    } else if (inside && sscanf(line, "AnonHugePages: %ld kB", &kb) == 1) {
      break;
    }
  }
  fclose(smaps);
  return kb;
}

// The pad's random reads touch 133 small pages, more than the first-level TLB holds; one 2 MiB
// page covers it all. The label says whether the kernel granted the page.
void huge_page_hash(benchmark::State& st) {
  if (!xelis_path_supported(xelis_path::aesni_avx2)) {
    st.SkipWithError("not supported on this CPU");
    return;
  }
  constexpr size_t huge = 2u << 20;
  void* region =
      mmap(nullptr, 2 * huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    st.SkipWithError("mmap failed");
    return;
  }
  auto* aligned = (uint8_t*)(((uintptr_t)region + huge - 1) & ~(uintptr_t)(huge - 1));
  const bool advised = madvise(aligned, huge, MADV_HUGEPAGE) == 0;
  memset(aligned, 0, huge);
  const long huge_kb = advised ? anon_huge_kb(aligned) : 0;
  hash_loop(st, xelis_path::aesni_avx2, reinterpret_cast<xelis_scratch*>(aligned));
  st.SetLabel("hashes/s = items_per_second, AnonHugePages " + std::to_string(huge_kb) + " kB");
  munmap(region, 2 * huge);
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

BENCHMARK(huge_page_hash)->Name("xelis/aesni-avx2-huge-page")->UseRealTime();

// The miner's own layout: the scratch of a XELIS miner thread's scan state (a MAP_HUGETLB page
// when one is free, else the heap block after the 256-byte record).
void scan_state_hash(benchmark::State& st) {
  if (!xelis_path_supported(xelis_path::aesni_avx2)) {
    st.SkipWithError("not supported on this CPU");
    return;
  }
  modes.xel_mode = true;
  std::unique_ptr<scan_state> state = allocate_scan_state(0);
  if (!state || !state->scratch) {
    st.SkipWithError("no scan state");
    return;
  }
  hash_loop(st, xelis_path::aesni_avx2, reinterpret_cast<xelis_scratch*>(state->scratch));
  st.SetLabel(std::string("hashes/s = items_per_second, ") +
              (state->huge_pages ? "hugetlb page" : "no huge page free: heap"));
}
BENCHMARK(scan_state_hash)->Name("xelis/aesni-avx2-scan-state")->UseRealTime();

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
