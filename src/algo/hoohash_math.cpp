// Binds sin/cos of the transform path to SLEEF u35 (CPUs with AVX2) or the C library, once per
// process.
#include "algo/hoohash_math.h"

#include <blake3.h>
#include <sleef.h>

#include <atomic>
#include <cmath>

namespace {

void sleef_fma_sin_cos(double x, double* s, double* c) {
  const Sleef_double_2 r = Sleef_sincosd1_u35purecfma(x);
  *s = r.x;
  *c = r.y;
}

void sleef_plain_sin_cos(double x, double* s, double* c) {
  const Sleef_double_2 r = Sleef_sincosd1_u35purec(x);
  *s = r.x;
  *c = r.y;
}

// Separate calls on purpose: the definition uses sin and cos, not sincos.
double libc_sin(double x) { return ::sin(x); }
double libc_cos(double x) { return ::cos(x); }
void libc_sin_cos(double x, double* s, double* c) {
  double (*volatile cos_fn)(double) =
      libc_cos;  // keeps the compiler from merging the pair into sincos
  *s = libc_sin(x);
  *c = cos_fn(x);
}

double sleef_fma_sin(double x) { return Sleef_sind1_u35purecfma(x); }
double sleef_plain_sin(double x) { return Sleef_sind1_u35purec(x); }

const hoohash_trig_table tables[] = {
    {hoohash_trig::sleef_fma, sleef_fma_sin, sleef_fma_sin_cos},
    {hoohash_trig::sleef_plain, sleef_plain_sin, sleef_plain_sin_cos},
    {hoohash_trig::libc, libc_sin, libc_sin_cos},
};

const hoohash_trig_table* table_for(hoohash_trig kind) {
  for (const auto& t : tables)
    if (t.kind == kind) return &t;
  return nullptr;
}

// SLEEF's own dispatcher takes its FMA build when the CPU has FMA; we choose SLEEF only with AVX2.
const hoohash_trig_table* detect() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return table_for(hoohash_trig::libc);
  return table_for(__builtin_cpu_supports("fma") ? hoohash_trig::sleef_fma
                                                 : hoohash_trig::sleef_plain);
}

std::atomic<const hoohash_trig_table*> current{nullptr};

}  // namespace

const hoohash_trig_table& hoohash_trig_current() {
  const hoohash_trig_table* t = current.load(std::memory_order_acquire);
  if (!t) {
    t = detect();
    current.store(t, std::memory_order_release);  // racing threads store the same pointer
  }
  return *t;
}

void hoohash_prepare_process() {
  hoohash_trig_current();
  // BLAKE3 detects CPU features lazily into a plain global on its first hash.
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  uint8_t byte = 0, digest[BLAKE3_OUT_LEN];
  blake3_hasher_update(&hasher, &byte, 1);
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
}

double hoohash_host_math::exp(double x) const { return ::exp(x); }

void hoohash_force_trig(hoohash_trig choice) {
  current.store(choice == hoohash_trig::automatic ? detect() : table_for(choice),
                std::memory_order_release);
}

hoohash_trig hoohash_trig_in_use() { return hoohash_trig_current().kind; }

const char* hoohash_trig_name(hoohash_trig choice) {
  switch (choice) {
    case hoohash_trig::automatic:
      return "automatic";
    case hoohash_trig::sleef_fma:
      return "sleef-u35-fma";
    case hoohash_trig::sleef_plain:
      return "sleef-u35";
    case hoohash_trig::libc:
      return "libc";
  }
  return "unknown";
}
