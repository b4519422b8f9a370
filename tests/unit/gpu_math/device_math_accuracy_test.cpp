// gpu_device_math's sin, cos and exp against quad-precision values on the hard arguments: near
// multiples of pi/2, every binary exponent, the ends of exp's range, and the special values.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "device_math_support.h"

namespace {

using device_math_support::ulp_error;

// The bound every result keeps (measured: about 0.502 for sin and cos, 0.503 for exp).
constexpr double max_ulp = 0.51;

// Doubles within 2^-49 to 2^-61 of a multiple of pi/2, found from the continued fraction of
// 2^e * 2/pi for binades up to 2^58 (the angles of the transform path) and a few beyond;
// 0x1.6ac5b262ca1ffp+849 is the nearest of all doubles.
const double near_quadrant_multiples[] = {
    0x1.6c6cbc45dc8dep+5,   0x1.6c6cbc45dc8dep+13,   0x1.39c6fd67805a7p+18,
    0x1.9eb7148f354d6p+20,  0x1.b951f1572eba5p+23,   0x1.b951f1572eba5p+31,
    0x1.5c9508c58aafap+32,  0x1.de5e5054e921bp+34,   0x1.065c829d68730p+39,
    0x1.065c829d68730p+45,  0x1.f42d52c35675dp+46,   0x1.7512069b7430dp+47,
    0x1.44630cc2cad9dp+50,  0x1.5cba89af1f855p+51,   0x1.56a4aa740a5a7p+53,
    0x1.59af9a1194efep+55,  0x1.ae9608c734e12p+56,   0x1.ae9608c734e12p+57,
    0x1.4d8d546c1ba70p+60,  0x1.e50fec1788957p+100,  0x1.c45cd11154dfdp+300,
    0x1.6ac5b262ca1ffp+849, 0x1.87b27c09ae521p+1000, 0x1.61a3db8c8d129p+1023,
};

// The edges of the ranges that matter.
// clang-format off
const double edge_angles[] = {
    6.44245094e16, 1.2884901880e17,  // largest angles: 1e6 * (2^32 - 1) * 15 + 255, then doubled
    0x1.fffffffffffffp+56, 0x1p+57, 0x1.0000000000001p+57,              // a binade change
    DBL_MAX, 0x1p+1023,                                                 // the last table window
    0x1.921fb54442d17p-1, 0x1.921fb54442d18p-1, 0x1.921fb54442d19p-1,  // pi/4: reduction starts
    1.5707963267948966, 3.141592653589793, 4.71238898038469,           // pi/2, pi, 3pi/2
    0x1p-26, 0x1.0000000000001p-27, 0x1.fffffffffffffp-28, 1e-10,      // where sin x rounds to x
    DBL_MIN, 0x1p-1074, 0x1.8p-1070,                                    // subnormal
    255.0, 256.0, 1e6, 4294967295.0,                                    // small hash angles
};
// clang-format on

struct trig_errors {
  double sin = 0.0;
  double cos = 0.0;
};

// Both results of sin_cos and the lone sin at x and -x; sin must equal sin_cos's sine.
void check_trig(double x, trig_errors* worst) {
  const gpu_device_math math;
  for (const double a : {x, -x}) {
    double s = 0.0, c = 0.0;
    math.sin_cos(a, &s, &c);
    const double lone = math.sin(a);
    ASSERT_EQ(device_math::bits_of(lone), device_math::bits_of(s)) << std::hexfloat << a;
    const double es = ulp_error(s, sinq((__float128)a));
    const double ec = ulp_error(c, cosq((__float128)a));
    EXPECT_LE(es, max_ulp) << "sin " << std::hexfloat << a << " = " << s;
    EXPECT_LE(ec, max_ulp) << "cos " << std::hexfloat << a << " = " << c;
    worst->sin = std::fmax(worst->sin, es);
    worst->cos = std::fmax(worst->cos, ec);
  }
}

TEST(device_math_trig, hard_arguments_within_bound) {
  trig_errors worst;
  for (const double x : near_quadrant_multiples) check_trig(x, &worst);
  for (const double x : edge_angles) check_trig(x, &worst);
  // The doubles nearest k*pi/2 and their neighbours, for small k and for k near the largest angles.
  const __float128 half_pi = acosq((__float128)0);
  for (const double base : {0.0, 8.0e16}) {
    for (int k = 1; k <= 2000; ++k) {
      const __float128 multiple = (floorq(base / half_pi) + k) * half_pi;
      const double x = (double)multiple;
      for (const double y : {std::nextafter(x, 0.0), x, std::nextafter(x, DBL_MAX)})
        check_trig(y, &worst);
    }
  }
  RecordProperty("max_ulp_sin", std::to_string(worst.sin));
  RecordProperty("max_ulp_cos", std::to_string(worst.cos));
}

// Random mantissas in every binade, subnormals included: each window of the 2/pi table is used.
TEST(device_math_trig, every_binade_within_bound) {
  std::mt19937_64 rng(20240901);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  trig_errors worst;
  for (int e = -1074; e <= 1023; ++e)
    for (int i = 0; i < 4; ++i) check_trig(std::ldexp(mantissa(rng), e), &worst);
  EXPECT_LT(worst.sin, max_ulp);
  EXPECT_LT(worst.cos, max_ulp);
}

TEST(device_math_trig, special_values) {
  const gpu_device_math math;
  double s = 1.0, c = 1.0;
  math.sin_cos(-0.0, &s, &c);
  EXPECT_TRUE(s == 0.0 && std::signbit(s));
  EXPECT_EQ(c, 1.0);
  EXPECT_TRUE(math.sin(-0.0) == 0.0 && std::signbit(math.sin(-0.0)));
  EXPECT_FALSE(std::signbit(math.sin(0.0)));
  for (const double x : {INFINITY, -INFINITY, NAN, -NAN}) {
    math.sin_cos(x, &s, &c);
    EXPECT_TRUE(std::isnan(s) && std::isnan(c)) << x;
    EXPECT_TRUE(std::isnan(math.sin(x))) << x;
  }
}

TEST(device_math_exp, hard_arguments_within_bound) {
  const gpu_device_math math;
  const double ln2 = 0.6931471805599453;
  std::vector<double> args = {
      0.0,
      -0.0,
      0x1p-1074,
      -0x1p-1074,
      0x1p-54,
      -0x1p-54,
      0x1p-53,
      -0x1p-53,
      1e-10,
      1.5,
      -1.5,
      ln2,
      -ln2,
      ln2 / 128,
      -ln2 / 128,
      709.782712893384,
      709.7827128933841,
      709.79,
      709.8,
      -708.3964185322641,
      -708.3964185322642,
      -708.4,
      -709.1,
      -720.5,
      -744.4400719213812,
      -745.1332191019411,
      -745.1332191019412,
      -745.2,
      700.0,
      -700.0,
  };
  // Around multiples of ln2/64, where the table index and the reduction change.
  const __float128 ln2_q = logq((__float128)2);
  for (int k = -200; k <= 200; ++k) {
    const double x = (double)(k * ln2_q / 64);
    args.insert(args.end(), {std::nextafter(x, -DBL_MAX), x, std::nextafter(x, DBL_MAX)});
  }
  double worst = 0.0;
  for (const double x : args) {
    const double y = math.exp(x);
    const double e = ulp_error(y, expq((__float128)x));
    EXPECT_LE(e, max_ulp) << std::hexfloat << x << " -> " << y;
    worst = std::fmax(worst, e);
  }
  RecordProperty("max_ulp_exp", std::to_string(worst));
}

TEST(device_math_exp, whole_range_within_bound) {
  const gpu_device_math math;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> whole(-745.2, 709.8), subnormal(-745.2, -708.0),
      factor(-1.5, 1.5);
  double worst = 0.0;
  for (int i = 0; i < 30000; ++i) {
    for (const double x : {whole(rng), subnormal(rng), factor(rng)}) {
      worst = std::fmax(worst, ulp_error(math.exp(x), expq((__float128)x)));
    }
  }
  EXPECT_LE(worst, max_ulp);
}

TEST(device_math_exp, special_values) {
  const gpu_device_math math;
  EXPECT_EQ(math.exp(INFINITY), INFINITY);
  EXPECT_EQ(math.exp(1000.0), INFINITY);
  EXPECT_EQ(math.exp(DBL_MAX), INFINITY);
  EXPECT_EQ(math.exp(-INFINITY), 0.0);
  EXPECT_EQ(math.exp(-1000.0), 0.0);
  EXPECT_EQ(math.exp(-DBL_MAX), 0.0);
  EXPECT_EQ(math.exp(0.0), 1.0);
  EXPECT_EQ(math.exp(-745.13), 0x1p-1074);
  EXPECT_TRUE(std::isnan(math.exp(NAN)));
}

}  // namespace
