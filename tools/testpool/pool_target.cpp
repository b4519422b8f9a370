// Pool-side target arithmetic (exact integers through GMP).
#include "pool_target.h"

#include <gmp.h>

#include <algorithm>
#include <cmath>

namespace {

// RAII for one GMP integer.
struct big_int {
  mpz_t value;
  big_int() { mpz_init(value); }
  ~big_int() { mpz_clear(value); }
  big_int(const big_int&) = delete;
  big_int& operator=(const big_int&) = delete;
};

u256_be all_ff() {
  u256_be t;
  t.fill(0xff);
  return t;
}

u256_be export_be(const mpz_t value) {
  u256_be out{};
  if (mpz_sizeinbase(value, 2) > 256) return all_ff();
  size_t count = 0;
  uint8_t buf[40] = {};
  mpz_export(buf, &count, 1, 1, 1, 0, value);
  std::copy(buf, buf + count, out.begin() + static_cast<long>(32 - count));
  return out;
}

double big_to_double(const uint8_t* bytes_be) {
  double v = 0;
  for (int i = 0; i < 32; i++) v = v * 256.0 + bytes_be[i];
  return v;
}

}  // namespace

u256_be htn_pool_target(double difficulty) {
  if (!(difficulty > 0) || !std::isfinite(difficulty)) return all_ff();
  // 2^224 is exact in a double, so one IEEE division gives the quotient rounded to 53 bits.
  double quotient = std::ldexp(1.0, 224) / difficulty;
  if (!std::isfinite(quotient) || quotient >= std::ldexp(1.0, 256)) return all_ff();
  big_int t;
  mpz_set_d(t.value, quotient);
  return export_be(t.value);
}

bool htn_digest_meets(const std::array<uint8_t, 32>& digest, const u256_be& target) {
  for (int i = 0; i < 32; i++) {
    if (digest[31 - i] != target[i]) return digest[31 - i] < target[i];
  }
  return false;
}

double htn_digest_difficulty(const std::array<uint8_t, 32>& digest) {
  uint8_t be[32];
  for (int i = 0; i < 32; i++) be[i] = digest[31 - i];
  double v = big_to_double(be);
  return v > 0 ? std::ldexp(1.0, 224) / v : 0;
}

u256_be pepew_pool_target(double difficulty) {
  if (!(difficulty > 0) || !std::isfinite(difficulty)) return all_ff();
  // difficulty = m * 2^e exactly; target = floor(0xffff * 2^224 / (m * 2^e)).
  int exponent = 0;
  double mantissa = std::frexp(difficulty, &exponent);
  auto m = static_cast<uint64_t>(std::ldexp(mantissa, 53));
  exponent -= 53;
  big_int num, den;
  mpz_set_ui(num.value, 0xffff);
  mpz_mul_2exp(num.value, num.value, 224);
  mpz_set_ui(den.value, 0);
  mpz_import(den.value, 1, 1, sizeof m, 0, 0, &m);
  if (exponent >= 0)
    mpz_mul_2exp(den.value, den.value, static_cast<mp_bitcnt_t>(exponent));
  else
    mpz_mul_2exp(num.value, num.value, static_cast<mp_bitcnt_t>(-exponent));
  mpz_fdiv_q(num.value, num.value, den.value);
  return export_be(num.value);
}

bool pepew_digest_meets(const std::array<uint8_t, 32>& digest, const u256_be& target) {
  return !std::lexicographical_compare(target.begin(), target.end(), digest.begin(), digest.end());
}

double pepew_digest_difficulty(const std::array<uint8_t, 32>& digest) {
  double v = big_to_double(digest.data());
  return v > 0 ? std::ldexp(65535.0, 224) / v : 0;
}
