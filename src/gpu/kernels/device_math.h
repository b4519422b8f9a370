// sin, cos and exp for the kernels, in plain double arithmetic so that the device build and the
// host build (fake driver, tests) give the same bits.
// PLACEHOLDER: forwards to the math library until our own functions land.
#pragma once

#include <cmath>

#include "algo/hoohash_element.h"

struct gpu_device_math {
  HOOHASH_FN double sin(double x) const { return ::sin(x); }
  HOOHASH_FN void sin_cos(double x, double* s, double* c) const {
    *s = ::sin(x);
    *c = ::cos(x);
  }
  HOOHASH_FN double exp(double x) const { return ::exp(x); }
};
