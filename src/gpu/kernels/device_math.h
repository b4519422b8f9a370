// sin, cos and exp for the kernels, written in plain binary64 operations and explicit fma so that
// the device build (nvcc -fmad=false) and the host build (fake driver, tests; -ffp-contract=off)
// give the same bits. Arguments of any size are reduced exactly; the results are within about
// 0.5 ulp of the true values, so they nearly always equal the CPU's correctly rounded ones.
#pragma once

#include "algo/hoohash_element.h"
#include "gpu/kernels/device_math_exp.h"
#include "gpu/kernels/device_math_trig.h"

struct gpu_device_math {
  HOOHASH_FN double sin(double x) const { return device_math::sin(x); }
  HOOHASH_FN void sin_cos(double x, double* s, double* c) const { device_math::sin_cos(x, s, c); }
  HOOHASH_FN double exp(double x) const { return device_math::exp(x); }
};
