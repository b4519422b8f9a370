// sin and cos for any double: exact reduction by pi/2, then Taylor series on |r| <= pi/4 whose
// leading terms are carried in double-double, so the one rounding left is the final one (measured
// error about 0.5 ulp).
#pragma once

#include "gpu/kernels/device_math_dd.h"
#include "gpu/kernels/device_math_reduce.h"

namespace device_math {

// Reciprocal factorials, correctly rounded (tools/device_math_tables.py); 1/3! and 1/4! also as
// double-double.
constexpr double inv_fact3_hi = 0x1.5555555555555p-3, inv_fact3_lo = 0x1.5555555555555p-57;
constexpr double inv_fact4_hi = 0x1.5555555555555p-5, inv_fact4_lo = 0x1.5555555555555p-59;
constexpr double inv_fact5 = 0x1.1111111111111p-7;
constexpr double inv_fact6 = 0x1.6c16c16c16c17p-10;
constexpr double inv_fact7 = 0x1.a01a01a01a01ap-13;
constexpr double inv_fact8 = 0x1.a01a01a01a01ap-16;
constexpr double inv_fact9 = 0x1.71de3a556c734p-19;
constexpr double inv_fact10 = 0x1.27e4fb7789f5cp-22;
constexpr double inv_fact11 = 0x1.ae64567f544e4p-26;
constexpr double inv_fact12 = 0x1.1eed8eff8d898p-29;
constexpr double inv_fact13 = 0x1.6124613a86d09p-33;
constexpr double inv_fact14 = 0x1.93974a8c07c9dp-37;
constexpr double inv_fact15 = 0x1.ae7f3e733b81fp-41;
constexpr double inv_fact16 = 0x1.ae7f3e733b81fp-45;
constexpr double inv_fact17 = 0x1.952c77030ad4ap-49;
constexpr double inv_fact18 = 0x1.6827863b97d97p-53;

// r = rh + rl (|rh| <= pi/4, |rl| <= ulp(rh)) and z = rh^2 = zh + zl exactly. Series through r^17
// and r^18: the first omitted terms are below 2^-62 of the result.
struct kernel_input {
  double rh, rl, zh, zl;
};

HOOHASH_FN kernel_input make_kernel_input(double_pair r) {
  const double_pair z = two_product(r.hi, r.hi);
  return {r.hi, r.lo, z.hi, z.lo};
}

// c + z*w as double-double, where |z*w| is small beside |c| = c_hi + c_lo.
HOOHASH_FN double_pair lead_plus(double c_hi, double c_lo, const kernel_input& k, double w) {
  const double_pair zw = two_product(k.zh, w);
  const double_pair s = fast_two_sum(c_hi, zw.hi);
  return {s.hi, s.lo + (c_lo + zw.lo + k.zl * w)};
}

// z * a as double-double.
HOOHASH_FN double_pair times_z(const kernel_input& k, double_pair a) {
  const double_pair p = two_product(k.zh, a.hi);
  return {p.hi, p.lo + (k.zh * a.lo + k.zl * a.hi)};
}

// sin(r) = r + r*z*(-1/3! + z*w(z)).
HOOHASH_FN double sin_kernel(const kernel_input& k) {
  const double z = k.zh;
  double w = fma(z, inv_fact17, -inv_fact15);
  w = fma(z, w, inv_fact13);
  w = fma(z, w, -inv_fact11);
  w = fma(z, w, inv_fact9);
  w = fma(z, w, -inv_fact7);
  w = fma(z, w, inv_fact5);  // 1/5! - z/7! + ...
  const double_pair zq = times_z(k, lead_plus(-inv_fact3_hi, -inv_fact3_lo, k, w));
  const double_pair t = two_product(k.rh, zq.hi);
  const double t_lo = t.lo + k.rh * zq.lo;
  // rl moves the result by rl*cos(rh); 1 - z/2 + z^2/24 is exact enough for a term this small.
  const double cos_rh = fma(z, fma(z, inv_fact4_hi, -0.5), 1.0);
  const double_pair s = fast_two_sum(k.rh, t.hi);
  return s.hi + (s.lo + (t_lo + k.rl * cos_rh));
}

// cos(r) = 1 - z/2 + z^2*(1/4! + z*w(z)).
HOOHASH_FN double cos_kernel(const kernel_input& k) {
  const double z = k.zh;
  double w = fma(z, -inv_fact18, inv_fact16);
  w = fma(z, w, -inv_fact14);
  w = fma(z, w, inv_fact12);
  w = fma(z, w, -inv_fact10);
  w = fma(z, w, inv_fact8);
  w = fma(z, w, -inv_fact6);  // -1/6! + z/8! - ...
  const double_pair z2q = times_z(k, times_z(k, lead_plus(inv_fact4_hi, inv_fact4_lo, k, w)));
  const double_pair h = fast_two_sum(1.0, -0.5 * z);  // 1 - zh/2 exactly
  const double_pair s = fast_two_sum(h.hi, z2q.hi);
  // rl moves the result by -rl*sin(rh), with sin(rh) ~ rh*(1 - z/6).
  const double rl_term = k.rl * (k.rh * fma(z, -inv_fact3_hi, 1.0));
  return s.hi + (s.lo + (((h.lo - 0.5 * k.zl) + z2q.lo) - rl_term));
}

HOOHASH_FN bool is_finite(double x) {
  return (bits_of(x) & 0x7ff0000000000000ULL) != 0x7ff0000000000000ULL;
}

HOOHASH_FN double sin(double x) {
  if (!is_finite(x)) return x - x;                // NaN for infinities, NaN stays NaN
  const bool negative = (bits_of(x) >> 63) != 0;  // -0 too
  const reduced_angle a = reduce_half_pi(fabs(x));
  const kernel_input k = make_kernel_input(a.r);
  // sin(k*pi/2 + r) cycles through sin r, cos r, -sin r, -cos r.
  const double v = (a.quadrant & 1) ? cos_kernel(k) : sin_kernel(k);
  return ((a.quadrant & 2) != 0) != negative ? -v : v;
}

HOOHASH_FN void sin_cos(double x, double* s, double* c) {
  if (!is_finite(x)) {
    *s = x - x;
    *c = x - x;
    return;
  }
  const bool negative = (bits_of(x) >> 63) != 0;  // -0 too
  const reduced_angle a = reduce_half_pi(fabs(x));
  const kernel_input k = make_kernel_input(a.r);
  const double sin_r = sin_kernel(k);
  const double cos_r = cos_kernel(k);
  // cos(k*pi/2 + r) cycles through cos r, -sin r, -cos r, sin r.
  const bool odd = (a.quadrant & 1) != 0;
  const double sv = odd ? cos_r : sin_r;
  const double cv = odd ? sin_r : cos_r;
  *s = ((a.quadrant & 2) != 0) != negative ? -sv : sv;
  *c = ((a.quadrant + 1) & 2) != 0 ? -cv : cv;
}

}  // namespace device_math
