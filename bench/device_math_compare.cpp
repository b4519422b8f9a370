// Measures how often the kernels' sin, cos and exp (gpu_device_math) differ from the libraries the
// CPU checks GPU results with (SLEEF u35, glibc), and from the correctly rounded values, on angles
// drawn as the hash draws them; then counts Hoohash digests that differ from hoohash_hash.
// Usage: device_math_compare [inputs (default 2000000)] [nonces (default 20000)]
#include <sleef.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/hoohash_math.h"
#include "device_math_support.h"

extern "C" {
double Sleef_expd1_u10purecfma(double);
}

namespace {

using device_math_support::ulp_distance;
using device_math_support::ulp_error;

using unary = double (*)(double);

struct candidate {
  const char* name;
  unary fn;
  uint64_t differ_from_ours = 0;
  uint64_t max_distance = 0;  // in doubles, from ours
  uint64_t not_correctly_rounded = 0;
  double max_ulp = 0.0;  // against the quad-precision value
};

struct function_stats {
  const char* name;
  std::vector<candidate> candidates;  // the first is gpu_device_math itself
};

double ours_sin(double x) { return gpu_device_math{}.sin(x); }
double ours_sincos_sin(double x) {
  double s, c;
  gpu_device_math{}.sin_cos(x, &s, &c);
  return s;
}
double ours_sincos_cos(double x) {
  double s, c;
  gpu_device_math{}.sin_cos(x, &s, &c);
  return c;
}
double ours_exp(double x) { return gpu_device_math{}.exp(x); }
// Plain wrappers: sleef.h marks its functions const, which their pointers do not convert from.
double sleef_fma_sin(double x) { return Sleef_sind1_u35purecfma(x); }
double sleef_sin(double x) { return Sleef_sind1_u35purec(x); }
double sleef_fma_exp(double x) { return Sleef_expd1_u10purecfma(x); }
double sleef_exp(double x) { return Sleef_expd1_u10purec(x); }
double sleef_fma_sincos_sin(double x) { return Sleef_sincosd1_u35purecfma(x).x; }
double sleef_fma_sincos_cos(double x) { return Sleef_sincosd1_u35purecfma(x).y; }
double sleef_sincos_sin(double x) { return Sleef_sincosd1_u35purec(x).x; }
double sleef_sincos_cos(double x) { return Sleef_sincosd1_u35purec(x).y; }
double libc_sin(double x) { return ::sin(x); }
double libc_cos(double x) { return ::cos(x); }
double libc_exp(double x) { return ::exp(x); }

bool cpu_has_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma");
}

std::vector<function_stats> make_stats(bool fma) {
  std::vector<function_stats> all = {
      {"sin", {{"gpu_device_math", ours_sin}}},
      {"sin of sin_cos", {{"gpu_device_math", ours_sincos_sin}}},
      {"cos of sin_cos", {{"gpu_device_math", ours_sincos_cos}}},
      {"exp(sin + cos)", {{"gpu_device_math", ours_exp}}},
  };
  if (fma) {
    all[0].candidates.push_back({"sleef-u35-fma", sleef_fma_sin});
    all[1].candidates.push_back({"sleef-u35-fma", sleef_fma_sincos_sin});
    all[2].candidates.push_back({"sleef-u35-fma", sleef_fma_sincos_cos});
    all[3].candidates.push_back({"sleef-u10-fma (unused)", sleef_fma_exp});
  }
  all[0].candidates.push_back({"sleef-u35", sleef_sin});
  all[1].candidates.push_back({"sleef-u35", sleef_sincos_sin});
  all[2].candidates.push_back({"sleef-u35", sleef_sincos_cos});
  all[3].candidates.push_back({"sleef-u10 (unused)", sleef_exp});
  all[0].candidates.push_back({"libc", libc_sin});
  all[1].candidates.push_back({"libc", libc_sin});
  all[2].candidates.push_back({"libc", libc_cos});
  all[3].candidates.push_back({"libc", libc_exp});
  return all;
}

void record(function_stats* f, double x, __float128 exact) {
  const double ours = f->candidates[0].fn(x);
  const double rounded = (double)exact;
  for (candidate& c : f->candidates) {
    const double y = c.fn(x);
    if (memcmp(&y, &ours, sizeof y) != 0) {
      ++c.differ_from_ours;
      const uint64_t d = ulp_distance(y, ours);
      if (d > c.max_distance) c.max_distance = d;
    }
    if (y != rounded) ++c.not_correctly_rounded;
    c.max_ulp = std::fmax(c.max_ulp, ulp_error(y, exact));
  }
}

void print_stats(const std::vector<function_stats>& all, uint64_t n) {
  std::printf("%-16s %-24s %12s %10s %9s %12s %10s\n", "function", "implementation", "!= ours",
              "rate", "max dist", "!= rounded", "max ulp");
  for (const function_stats& f : all) {
    for (const candidate& c : f.candidates) {
      std::printf("%-16s %-24s %12" PRIu64 " %9.5f%% %9" PRIu64 " %12" PRIu64 " %10.4f\n", f.name,
                  c.name, c.differ_from_ours, 100.0 * (double)c.differ_from_ours / (double)n,
                  c.max_distance, c.not_correctly_rounded, c.max_ulp);
    }
  }
}

void compare_functions(uint64_t inputs) {
  std::vector<function_stats> all = make_stats(cpu_has_fma());
  device_math_support::hash_angle_source angles(0xc0ffee);
  for (uint64_t i = 0; i < inputs; ++i) {
    double sel = 0.0;
    const double x = angles.next(&sel);
    const __float128 q = (__float128)x;
    record(&all[0], x, sinq(q));
    record(&all[1], x, sinq(q));
    record(&all[2], x, cosq(q));
    double s, c;
    gpu_device_math{}.sin_cos(x, &s, &c);
    record(&all[3], s + c, expq((__float128)(s + c)));
  }
  std::printf("%" PRIu64 " angles drawn as the transform path forms them\n", inputs);
  print_stats(all, inputs);
}

// Digests over several jobs, 1000 consecutive nonces each, under each sin/cos choice of the CPU.
void compare_digests(uint64_t nonces) {
  std::vector<hoohash_trig> choices = {hoohash_trig::libc, hoohash_trig::sleef_plain};
  if (cpu_has_fma()) choices.push_back(hoohash_trig::sleef_fma);
  auto state = std::make_unique<hoohash_state>();
  for (const hoohash_trig choice : choices) {
    hoohash_force_trig(choice);
    std::mt19937_64 rng(0xd1ce57);
    uint64_t differ = 0;
    for (uint64_t n = 0; n < nonces; ++n) {
      if (n % 1000 == 0) {
        for (int k = 0; k < 32; k += 8) {
          const uint64_t word = rng();
          memcpy(state->pre_pow_hash + k, &word, 8);
        }
        state->timestamp = rng();
        state->nonce = rng();
        hoohash_generate_matrix(state->pre_pow_hash, &state->matrix);
      }
      ++state->nonce;
      uint8_t cpu[32], gpu[32];
      hoohash_hash(*state, cpu);
      device_math_support::device_math_hash(*state, gpu);
      differ += memcmp(cpu, gpu, 32) != 0;
    }
    std::printf("digests: %" PRIu64 " nonces, %" PRIu64 " differ from hoohash_hash with %s\n",
                nonces, differ, hoohash_trig_name(choice));
  }
  hoohash_force_trig(hoohash_trig::automatic);
}

// A count from the command line: digits only, within [1, limit].
bool parse_count(const char* text, uint64_t limit, uint64_t* out) {
  if (!text || !*text || std::strlen(text) > 12) return false;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  errno = 0;
  const unsigned long long v = std::strtoull(text, nullptr, 10);
  if (errno != 0 || v < 1 || v > limit) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t inputs = 2000000, nonces = 20000;
  if ((argc > 1 && !parse_count(argv[1], 1000000000ULL, &inputs)) ||
      (argc > 2 && !parse_count(argv[2], 10000000ULL, &nonces)) || argc > 3) {
    std::fprintf(stderr, "usage: %s [inputs 1..1e9] [nonces 1..1e7]\n", argv[0]);
    return 2;
  }
  compare_functions(inputs);
  compare_digests(nonces);
  return 0;
}
