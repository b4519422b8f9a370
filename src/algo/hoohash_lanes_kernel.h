// The lane kernel shared by the SIMD variants. A variant includes it after its own target pragma,
// having defined vector traits `simd` in an anonymous namespace: width, zero, set1, load, store,
// add, sub, mul, div, sqrt, abs, floor, frac (y - floor(y), exact for y >= 0), masks (le_mask,
// lt_mask, ge_mask, ne_mask, first_lanes, count), compress_store and compress_store_lanes (the
// lanes of a mask moved to the front), the lane step's own masks (step_mask, step_le, list_lanes
// over list_vectors vectors, lane_ids), select_ge (a >= b ? x : y), sin_band_factor
// (hoohash::sin_band_factor), and trig_width, sin_vec, sin_cos_vec (SLEEF's vector u35
// functions). Everything here has internal linkage, so no out-of-line copy built for a wider
// instruction set can stand in for a baseline function elsewhere in the program.
//
// Lanes are nonces of one job walking the matrix in step, one element a turn. The plain path is a
// vector multiply then a separate add, in the reference's order; the Z test is the reference's in
// an exactly equivalent form (hoohash_lanes_z.h). Transform terms are what keep a single nonce
// slow: each needs sin or sin/cos of a huge argument before the next element can be added. Here
// the lanes whose next element transforms are listed during the step; between turns their angles
// are computed as vectors, sorted into queues by band and argument range, and each queue is
// evaluated a vector of lanes per call, and each finished term is added to its lane's row sum
// right away; the lane's nibble is zero for the step of that element, so the step adds +0 there
// (row sums are never -0, so x + (+-0) = x) and the step itself needs no per-lane choice. Every
// term is computed with the reference's formulas and added in the reference's order, so every
// digest is the reference's bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// SLEEF's u35 sin and sin/cos pick one of three argument reductions for a whole vector: the
// small-argument one when every lane is below 15 in magnitude, the medium one when every lane is
// below 1e14, else the large-argument one. Its scalar FMA build is the same source at a vector
// width of one, so it picks per argument. A vector whose lanes all lie in one range therefore
// computes every lane with the scalar call's operations; a vector mixing ranges does not (the last
// bit of 7 to 28 % of the smaller lanes next to larger ones differs). The kernels never mix
// ranges: sin and sin/cos each have a queue for the medium and one for the large range, and an
// argument in the small range (the hash makes one only when M * P * V < 15) is evaluated alone.
constexpr double trig_small_argument = 15.0;
constexpr double trig_large_argument = 1e14;

inline int trig_range(double x) {
  const double magnitude = std::fabs(x);
  return (int)(magnitude >= trig_small_argument) + (int)(magnitude >= trig_large_argument);
}

// Whether simd::sin_vec and simd::sin_cos_vec, called on vectors of one range as the kernels call
// them, give SLEEF's scalar FMA results on `samples` arguments covering every binade of the
// arguments the hash can produce: an adjusted angle lies in [1, 1.3e17] (the +f1 band lifts small
// angles above 1; every other band needs an angle of at least 1e6; M * P * V is at most
// 1e6 * (2^32 - 1) * 15, and f1 < 2). Each binade from 2^-1 to 2^56 gets the same share, spread
// evenly over its mantissas (so over the large reduction's table entries and the quadrants), both
// signs; then the range edges and the angles the sin band treats specially.
bool vector_trig_check(int samples, uint64_t seed) {
  constexpr int first_binade = -1, last_binade = 56, binades = last_binade - first_binade + 1;
  const double edges[] = {0.0,
                          0.5,
                          1.0,
                          hoohash::half_pi,
                          hoohash::three_half_pi,
                          trig_small_argument,
                          trig_large_argument,
                          6.4e16,
                          1.3e17};
  std::vector<double> x;
  for (double e : edges)
    for (double v : {e, std::nextafter(e, 0.0), std::nextafter(e, 2e17)}) {
      x.push_back(v);
      x.push_back(-v);
    }
  const int per_binade = std::max(1, samples / (2 * binades));
  uint64_t state = seed;
  for (int b = first_binade; b <= last_binade; ++b)
    for (int k = 0; k < per_binade; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const double jitter = (double)(state >> 11) * 0x1.0p-53;
      const double m = std::ldexp(1.0 + (k + jitter) / per_binade, b);
      x.push_back(m);
      x.push_back(-std::nextafter(m, 0.0));
    }
  const hoohash_sleef_fma_math scalar;
  alignas(64) double s[simd::trig_width], sc_s[simd::trig_width], sc_c[simd::trig_width];
  std::vector<double> args;
  bool same = true;
  for (int range = 0; range < 3; ++range) {
    args.clear();
    for (double v : x)
      if (trig_range(v) == range) args.push_back(v);
    const size_t m = args.size();
    // Mixed magnitudes in one vector, as in the kernels' queues (shuffled by the seed).
    for (size_t k = m; k > 1; --k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      std::swap(args[k - 1], args[(state >> 33) % k]);
    }
    while (args.size() % simd::trig_width) args.push_back(args[0]);
    for (size_t k = 0; k < m; k += simd::trig_width) {
      simd::sin_vec(&args[k], s);
      simd::sin_cos_vec(&args[k], sc_s, sc_c);
      for (int l = 0; l < simd::trig_width && k + l < m; ++l) {
        const double want_sin = scalar.sin(args[k + l]);
        double want_s = 0.0, want_c = 0.0;
        scalar.sin_cos(args[k + l], &want_s, &want_c);
        same = same && std::memcmp(&s[l], &want_sin, 8) == 0 &&
               std::memcmp(&sc_s[l], &want_s, 8) == 0 && std::memcmp(&sc_c[l], &want_c, 8) == 0;
      }
    }
  }
  return same;
}

// Checked once per process before the vector functions are used.
bool vector_trig_matches_scalar() {
  static const bool matches = vector_trig_check(8192, 0x9E3779B97F4A7C15ULL);
  return matches;
}

// The math of one kernel: exp, and sin and sin/cos over many arguments at once.
// With `vector` set (SLEEF's FMA build, vector functions verified), whole vectors per call;
// otherwise the scalar functions one argument at a time.
template <class Base>
struct lane_math {
  Base base;
  bool vector = false;
  double exp(double x) const { return base.exp(x); }

  // x[0..n) lie in one range (trig_range); x has room to pad n to whole vectors.
  void sin_many(double* x, int n, double* s) const {
    if (!vector || n == 1) {
      for (int k = 0; k < n; ++k) s[k] = base.sin(x[k]);
      return;
    }
    for (int k = n; k % simd::trig_width; ++k) x[k] = x[0];
    for (int k = 0; k < n; k += simd::trig_width) simd::sin_vec(x + k, s + k);
  }
  void sin_cos_many(double* x, int n, double* s, double* c) const {
    if (!vector || n == 1) {
      for (int k = 0; k < n; ++k) base.sin_cos(x[k], &s[k], &c[k]);
      return;
    }
    for (int k = n; k % simd::trig_width; ++k) x[k] = x[0];
    for (int k = 0; k < n; k += simd::trig_width) simd::sin_cos_vec(x + k, s + k, c + k);
  }
};

// The lanes keep their row sums times 2^-10, which saves the Z test's scaling in every step. That
// changes no bit: every term is 0 or at least 2^-126 (a plain term is 0 or at least 2e-8, as M is
// 0 or at least 2.3e-4; a sin band factor is sin(x)^2 with |sin(x)| > 2^-63 for every double x;
// the other bands' factors are far larger) and every sum stays below 2^23, so every scaled
// operand and sum is 0 or a normal double, where multiplying by a power of two is exact and
// commutes with rounding:
// RN(a * 2^-10 + b * 2^-10) = RN(a + b) * 2^-10 and RN(m * 2^-10 * v) = RN(m * v) * 2^-10. The
// scaled sum is multiplied back by 1024 where a row ends (exact too).
constexpr double row_sum_scale = hoohash::z_scale;
constexpr double row_sum_unscale = 1024.0;

// A transform term added to a lane's scaled row sum.
inline void add_term(double* acc, int lane, double term) { acc[lane] += term * row_sum_scale; }

// Per-nonce data of all lanes of a call, one array per quantity, indexed by lane.
template <int lanes>
struct lane_data {
  static constexpr int vectors = lanes / simd::width;
  static_assert(lanes % (simd::width * simd::list_vectors) == 0, "whole listing groups of lanes");
  alignas(64) double nibbles[64][lanes];
  alignas(64) double acc[lanes];       // row sums x 2^-10
  alignas(64) double even_row[lanes];  // the last even row's sums
  uint8_t product[32][lanes];          // the folded row-sum pairs
  alignas(64) double p[lanes];
  alignas(64) double n8[lanes];
  int count[lanes];  // transform evaluations so far
  // The lanes that transform next, in lane order (room for a whole vector past the last).
  int32_t list[lanes + 16];

  // Written row by row in column order, so the stores run along the arrays.
  void load(const uint8_t (*digests)[32], const uint64_t* nonces) {
    for (int j = 0; j < 64; ++j) {
      const int shift = (j & 1) ? 0 : 4;  // high nibble first
      for (int l = 0; l < lanes; ++l)
        nibbles[j][l] = (double)((digests[l][j >> 1] >> shift) & 0x0F);
    }
    for (int l = 0; l < lanes; ++l) {
      p[l] = (double)hoohash::product_seed(digests[l]);
      n8[l] = (double)(nonces[l] & 0xFF);
      count[l] = 0;
      acc[l] = 0.0;
      list[l] = l;  // Z starts at 0: the first element transforms in every lane
    }
  }

  // At the end of row i: keeps the row sums until the fold needs them (and copies them out for
  // the caller who asked).
  void end_row(int i, double (*sums_out)[64]) {
    if (i & 1) {
      for (int l = 0; l < lanes; ++l)
        product[i >> 1][l] = hoohash::fold_pair(even_row[l], acc[l] * row_sum_unscale);
    } else {
      for (int l = 0; l < lanes; ++l) even_row[l] = acc[l] * row_sum_unscale;
    }
    if (sums_out)
      for (int l = 0; l < lanes; ++l) sums_out[l][i] = acc[l] * row_sum_unscale;
  }

  // The count only grows, so it exceeds the limit at the end of some row exactly when it does at
  // the end of the last: lanes over the limit can go on to the end and be told apart there.
  void finish(const uint8_t (*digests)[32], uint8_t (*results)[32], double (*sums_out)[64]) const {
    for (int l = 0; l < lanes; ++l) {
      const bool over = count[l] > hoohash_max_transforms;
      uint8_t folded[32];
      for (int n = 0; n < 32; ++n) folded[n] = product[n][l];
      hoohash_finish_lane(folded, digests[l], over, results[l]);
      if (sums_out && over) memset(sums_out[l], 0, sizeof sums_out[l]);
    }
  }
};

// The lanes whose next element transforms, gathered from the list during a turn (kept until the
// step of that element has run, to put their nibbles back).
template <int capacity>
struct transform_batch {
  static constexpr int room = capacity + simd::width;  // whole vectors past the last entry
  alignas(64) double p[room];
  alignas(64) double v[room];
  alignas(64) double n8[room];
  alignas(64) int32_t lane[room];
  int n;
};

// Transform evaluations waiting for one function (sin, sin/cos, or the 1/sqrt band) in one
// argument range, with the lane each finished term goes to.
template <int capacity>
struct trig_queue {
  static constexpr int room = capacity + 2 * simd::width;
  alignas(64) double arg[room];
  alignas(64) double s[room];
  alignas(64) double c[room];
  alignas(64) double v[room];
  alignas(64) int32_t lane[room];
  int n;
  // Appends the entries of one batch vector given by m after the first `at` (without a branch on
  // the data) and returns the new count. The caller keeps the count in a local while it sorts, so
  // that it stays in a register instead of going through memory for every vector.
  int push(int at, typename simd::mask m, typename simd::vec angle, typename simd::vec nibble,
           const int32_t* lanes) {
    simd::compress_store(&arg[at], angle, m);
    simd::compress_store(&v[at], nibble, m);
    simd::compress_store_lanes(&lane[at], lanes, m);
    return at + simd::count(m);
  }
};

// Everything one call works on (about 36 KB per 64 lanes, plus the batch and the queues), so it
// lives on the heap, one per thread.
template <int lanes>
struct lane_workspace {
  enum { sin_medium, sin_large, sin_cos_medium, sin_cos_large, root, queue_count };
  lane_data<lanes> data;
  transform_batch<lanes> batch;
  trig_queue<lanes> queue[queue_count];
};

template <class T>
T& thread_workspace() {
  static thread_local std::unique_ptr<T> workspace;
  if (!workspace) workspace = std::make_unique<T>();
  return *workspace;
}

// Puts the n listed lanes, whose element at column j transforms, in the turn's batch, counting
// them against the limit, and sets their nibbles of column j to zero for the step of that element
// (their terms go straight into the row sums).
template <int lanes>
inline void gather_transforms(transform_batch<lanes>& batch, lane_data<lanes>& d, int n, int j) {
  for (int k = 0; k < n; ++k) {
    const int l = d.list[k];
    ++d.count[l];
    batch.p[k] = d.p[l];
    batch.v[k] = d.nibbles[j][l];
    batch.n8[k] = d.n8[l];
    batch.lane[k] = l;
    d.nibbles[j][l] = 0.0;
  }
  batch.n = n;
}

// After the step of column j: the batch's nibbles back in place for the rows to come.
template <int lanes>
inline void restore_nibbles(const transform_batch<lanes>& batch, lane_data<lanes>& d, int j) {
  for (int k = 0; k < batch.n; ++k) d.nibbles[j][batch.lane[k]] = batch.v[k];
}

// hoohash::adjust_angle for simd::width entries: the same operations in the same order, so the
// same doubles.
struct vector_angle {
  typename simd::vec adjusted, sel;
};
inline vector_angle vector_angles(double m, typename simd::vec p, typename simd::vec v,
                                  typename simd::vec n8) {
  using vec = typename simd::vec;
  const vec angle = simd::add(simd::mul(simd::mul(simd::set1(m), p), v), n8);
  const vec t = simd::mul(simd::mul(angle, simd::set1(1e-6)), simd::set1(0.25));
  const vec fl = simd::floor(t);
  const vec frac = simd::sub(t, fl);
  const vec f1 = simd::add(frac, simd::set1(1.0));
  vec adjusted = simd::add(angle, f1);
  adjusted = simd::select_ge(frac, simd::set1(0.25), simd::sub(angle, f1), adjusted);
  adjusted = simd::select_ge(frac, simd::set1(0.5), simd::mul(angle, f1), adjusted);
  adjusted = simd::select_ge(frac, simd::set1(0.75), simd::div(angle, f1), adjusted);
  // The parity of floor(t) as 0.0 or 1.0, exactly.
  const vec half = simd::set1(0.5);
  const vec halved = simd::floor(simd::mul(fl, half));
  const vec parity = simd::sub(fl, simd::add(halved, halved));
  return {adjusted, simd::add(simd::mul(parity, half), simd::mul(frac, half))};
}

// A queue's v * factor values, as computed in q.s (whole vectors; the entries past n are
// don't-cares), made terms, scaled for the row sums and added to their lanes' sums.
template <int capacity>
inline void add_queue_terms(trig_queue<capacity>& q, double* acc) {
  using vec = typename simd::vec;
  double* t = q.s;
  const vec scale = simd::set1(1234.0), sum_scale = simd::set1(row_sum_scale);
  for (int k = 0; k < q.n; k += simd::width)
    simd::store(&t[k], simd::mul(simd::mul(simd::load(&t[k]), scale), sum_scale));
  for (int k = 0; k < q.n; ++k) acc[q.lane[k]] += t[k];
}

// Term of the 1/sqrt band (hoohash::root_band_factor, then v * factor, to be scaled by 1234) for
// whole vectors of the queue, in q.s.
template <int capacity>
inline void root_factors(trig_queue<capacity>& q) {
  using vec = typename simd::vec;
  const vec one = simd::set1(1.0);
  for (int k = 0; k < q.n; k += simd::width) {
    const vec root = simd::div(one, simd::sqrt(simd::add(simd::abs(simd::load(&q.arg[k])), one)));
    simd::store(&q.s[k], simd::mul(simd::load(&q.v[k]), root));
  }
}

// The sin band's v * factor (hoohash::sin_band_factor) from the sines in q.s, in q.s.
template <int capacity>
inline void sin_factors(trig_queue<capacity>& q) {
  for (int k = 0; k < q.n; k += simd::width)
    simd::store(&q.s[k], simd::mul(simd::load(&q.v[k]),
                                   simd::sin_band_factor(simd::load(&q.arg[k]),
                                                         simd::load(&q.s[k]))));
}

// The sin/cos band's v * exp(sin + cos) from q.s and q.c, in q.s (exp one argument at a time).
template <int capacity, class Math>
inline void sin_cos_factors(trig_queue<capacity>& q, const Math& math) {
  for (int k = 0; k < q.n; k += simd::width)
    simd::store(&q.c[k], simd::add(simd::load(&q.s[k]), simd::load(&q.c[k])));
  for (int k = 0; k < q.n; ++k) q.c[k] = math.exp(q.c[k]);
  for (int k = 0; k < q.n; k += simd::width)
    simd::store(&q.s[k], simd::mul(simd::load(&q.v[k]), simd::load(&q.c[k])));
}

// Evaluates the turn's batch: angles as vectors, sorted by vector compression into queues (the
// 1/sqrt band, and sin and sin/cos each by argument range, see trig_large_argument; zero nibbles,
// whose term is +0 in every band, go nowhere), then each queue a vector at a time; each term is
// added to its lane's row sum. Nearly every sine argument is in SLEEF's large range, so the other
// ranges are sorted out only in the vectors that have one: those below SLEEF's small-argument
// bound (the hash almost never makes one) are evaluated one at a time on the spot, the medium
// ones have queues of their own.
template <int lanes, class Math>
inline void run_batch(lane_workspace<lanes>& ws, double m, const Math& math) {
  using workspace = lane_workspace<lanes>;
  using vec = typename simd::vec;
  using mask = typename simd::mask;
  auto& batch = ws.batch;
  auto* q = ws.queue;
  double* acc = ws.data.acc;
  int n[workspace::queue_count] = {};
  const vec zero = simd::zero(), sin_cos_below = simd::set1(0.33), sine_below = simd::set1(0.66);
  const vec small = simd::set1(trig_small_argument), large = simd::set1(trig_large_argument);
  for (int k = 0; k < batch.n; k += simd::width) {
    const vec v = simd::load(&batch.v[k]);
    const vector_angle a = vector_angles(m, simd::load(&batch.p[k]), v, simd::load(&batch.n8[k]));
    const mask live = simd::first_lanes(batch.n - k) & simd::ne_mask(v, zero);
    const mask sine = simd::lt_mask(a.sel, sine_below) & live;
    const mask sin_cos = simd::lt_mask(a.sel, sin_cos_below) & live;
    const mask below_large = simd::lt_mask(simd::abs(a.adjusted), large) & sine;
    const int32_t* lane = &batch.lane[k];
    if (below_large) [[unlikely]] {
      const mask tiny = simd::lt_mask(simd::abs(a.adjusted), small) & below_large;
      if (tiny) {
        alignas(64) double angle[simd::width], sel[simd::width];
        simd::store(angle, a.adjusted);
        simd::store(sel, a.sel);
        for (int l = 0; l < simd::width; ++l)
          if (tiny & (1u << l))
            add_term(acc, batch.lane[k + l],
                     hoohash::transform_term_from_factor(
                         batch.v[k + l], hoohash::band_factor(sel[l], angle[l], math.base)));
      }
      const mask medium = below_large & (mask)~tiny;
      constexpr int sin_medium = workspace::sin_medium, sin_cos_medium = workspace::sin_cos_medium;
      n[sin_medium] =
          q[sin_medium].push(n[sin_medium], medium & (mask)~sin_cos, a.adjusted, v, lane);
      n[sin_cos_medium] =
          q[sin_cos_medium].push(n[sin_cos_medium], medium & sin_cos, a.adjusted, v, lane);
    }
    const mask trig = sine & (mask)~below_large;
    constexpr int root = workspace::root, sin_large = workspace::sin_large,
                  sin_cos_large = workspace::sin_cos_large;
    n[root] = q[root].push(n[root], live & (mask)~sine, a.adjusted, v, lane);
    n[sin_large] = q[sin_large].push(n[sin_large], trig & (mask)~sin_cos, a.adjusted, v, lane);
    n[sin_cos_large] =
        q[sin_cos_large].push(n[sin_cos_large], trig & sin_cos, a.adjusted, v, lane);
  }
  for (int kind = 0; kind < workspace::queue_count; ++kind) q[kind].n = n[kind];
  if (q[workspace::root].n) {
    root_factors(q[workspace::root]);
    add_queue_terms(q[workspace::root], acc);
  }
  for (int kind : {(int)workspace::sin_medium, (int)workspace::sin_large}) {
    auto& qk = q[kind];
    if (!qk.n) continue;
    math.sin_many(qk.arg, qk.n, qk.s);
    sin_factors(qk);
    add_queue_terms(qk, acc);
  }
  for (int kind : {(int)workspace::sin_cos_medium, (int)workspace::sin_cos_large}) {
    auto& qk = q[kind];
    if (!qk.n) continue;
    math.sin_cos_many(qk.arg, qk.n, qk.s, qk.c);
    sin_cos_factors(qk, math);
    add_queue_terms(qk, acc);
  }
}

// Element j of one row for every lane: plain terms as vectors (zero where the lane's term was
// already added), then the row sums; lists the lanes whose next element transforms (without a
// branch on the data) and returns how many. The Z test is hoohash::next_z(acc) <= 0.02 in the
// equivalent form of hoohash_lanes_z.h, frac(acc * 2^-10) <= 0.02, on the scaled sum as kept.
template <int lanes>
__attribute__((always_inline)) inline int lane_step(lane_data<lanes>& d, int j, double scaled) {
  using vec = typename simd::vec;
  constexpr int width = simd::width;
  const vec element = simd::set1(scaled * row_sum_scale);
  const vec threshold = simd::set1(hoohash::transform_threshold);
  constexpr int group = simd::list_vectors;
  int32_t* listed = d.list;
  typename simd::lane_ids ids = simd::first_lane_ids();
#pragma GCC unroll 8
  for (int v = 0; v < lane_data<lanes>::vectors; v += group) {
    typename simd::step_mask next[group];
#pragma GCC unroll 2
    for (int g = 0; g < group; ++g) {
      const int at = (v + g) * width;
      const vec term = simd::mul(element, simd::load(&d.nibbles[j][at]));
      const vec acc = simd::add(simd::load(&d.acc[at]), term);
      simd::store(&d.acc[at], acc);
      next[g] = simd::step_le(simd::frac(acc), threshold);
    }
    listed += simd::list_lanes(listed, next, ids);
    ids = simd::next_lane_ids(ids);
  }
  return (int)(listed - d.list);
}

// All lanes walk the matrix in step, one element a turn, with the queued sin and sin/cos arguments
// of the turn evaluated between turns. A row ends before the next element's terms are added, so
// those go into the new row's sums.
template <int lanes, class Math>
void lanes_kernel(const hoohash_job& job, const uint8_t (*digests)[32], const uint64_t* nonces,
                  uint8_t (*results)[32], double (*row_sums)[64], const Math& math) {
  using workspace = lane_workspace<lanes>;
  constexpr int elements = hoohash_dim * hoohash_dim;
  workspace& ws = thread_workspace<workspace>();
  lane_data<lanes>& d = ws.data;
  d.load(digests, nonces);
  gather_transforms(ws.batch, d, lanes, 0);
  run_batch(ws, job.matrix.m[0], math);
  for (int e = 0; e < elements; ++e) {
    const int j = e & 63;
    const int n = lane_step(d, j, job.scaled[e]);
    restore_nibbles(ws.batch, d, j);
    if (j == 63) {
      d.end_row(e >> 6, row_sums);
      memset(d.acc, 0, sizeof d.acc);
    }
    if (e + 1 == elements) break;
    gather_transforms(ws.batch, d, n, (e + 1) & 63);
    run_batch(ws, job.matrix.m[e + 1], math);
  }
  d.finish(digests, results, row_sums);
}

// The kernel for the sin/cos choice in effect: direct calls for the SLEEF builds, vector calls for
// the FMA build once they are verified.
template <int lanes>
void lanes_kernel_for_trig(const hoohash_job& job, const uint8_t (*digests)[32],
                           const uint64_t* nonces, uint8_t (*results)[32], double (*row_sums)[64]) {
  const hoohash_trig_table& table = hoohash_trig_current();
  switch (table.kind) {
    case hoohash_trig::sleef_fma:
      lanes_kernel<lanes>(job, digests, nonces, results, row_sums,
                          lane_math<hoohash_sleef_fma_math>{{}, vector_trig_matches_scalar()});
      break;
    case hoohash_trig::sleef_plain:
      lanes_kernel<lanes>(job, digests, nonces, results, row_sums,
                          lane_math<hoohash_sleef_plain_math>{});
      break;
    default:
      lanes_kernel<lanes>(job, digests, nonces, results, row_sums,
                          lane_math<hoohash_host_math>{hoohash_host_math{&table}});
      break;
  }
}

}  // namespace
