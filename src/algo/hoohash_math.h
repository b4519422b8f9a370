// The host's sin/cos/exp for the Hoohash element functions, bound once per process to the chosen library.
#pragma once

#include "algo/hoohash.h"

struct hoohash_trig_table {
  hoohash_trig kind;
  double (*sin)(double);
  void (*sin_cos)(double, double*, double*);
};

// The table in effect (detected on first use unless forced).
const hoohash_trig_table& hoohash_trig_current();

// What hoohash_element.h's functions call on the host. exp is always the C library's default exp.
struct hoohash_host_math {
  const hoohash_trig_table* table;
  double sin(double x) const { return table->sin(x); }
  void sin_cos(double x, double* s, double* c) const { table->sin_cos(x, s, c); }
  double exp(double x) const;
};

inline hoohash_host_math hoohash_math_current() { return hoohash_host_math{&hoohash_trig_current()}; }
