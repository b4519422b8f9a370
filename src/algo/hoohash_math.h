// The host's sin/cos/exp for the Hoohash element functions, bound once per process to the chosen
// library.
#pragma once

#include <sleef.h>

#include <cmath>

#include "algo/hoohash.h"

// sleef.h declares the FMA build only when the compiler itself targets FMA; the library always
// exports it.
extern "C" {
double Sleef_sind1_u35purecfma(double);
Sleef_double_2 Sleef_sincosd1_u35purecfma(double);
}

struct hoohash_trig_table {
  hoohash_trig kind;
  double (*sin)(double);
  void (*sin_cos)(double, double*, double*);
};

// The table in effect (detected on first use unless forced).
const hoohash_trig_table& hoohash_trig_current();

// Settles every once-per-process choice of the hash code (sin/cos table, BLAKE3's CPU-feature
// detection) before threads start, so hashing threads never race to make them.
void hoohash_prepare_process();

// What hoohash_element.h's functions call on the host. exp is always the C library's default exp.
struct hoohash_host_math {
  const hoohash_trig_table* table;
  double sin(double x) const { return table->sin(x); }
  void sin_cos(double x, double* s, double* c) const { table->sin_cos(x, s, c); }
  double exp(double x) const;
};

inline hoohash_host_math hoohash_math_current() {
  return hoohash_host_math{&hoohash_trig_current()};
}

// Direct forms of the SLEEF choices, for fast kernels instantiated per choice (no indirect call per
// evaluation).
struct hoohash_sleef_fma_math {
  double sin(double x) const { return Sleef_sind1_u35purecfma(x); }
  void sin_cos(double x, double* s, double* c) const {
    const Sleef_double_2 r = Sleef_sincosd1_u35purecfma(x);
    *s = r.x;
    *c = r.y;
  }
  double exp(double x) const { return ::exp(x); }
};

struct hoohash_sleef_plain_math {
  double sin(double x) const { return Sleef_sind1_u35purec(x); }
  void sin_cos(double x, double* s, double* c) const {
    const Sleef_double_2 r = Sleef_sincosd1_u35purec(x);
    *s = r.x;
    *c = r.y;
  }
  double exp(double x) const { return ::exp(x); }
};
