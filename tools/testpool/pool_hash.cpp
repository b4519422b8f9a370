// Thin adapters from the pool's value types to the algorithm library.
#include "pool_hash.h"

#include <memory>

#include "algo/hoohash.h"
#include "algo/pepew.h"
#include "algo/xelis_v3.h"

digest32 pool_hoohash(const std::array<uint8_t, 32>& pre_pow_hash, uint64_t timestamp, uint64_t nonce) {
  // The state holds a 32 KiB matrix: keep it off the connection thread's stack.
  auto state = std::make_unique<hoohash_state>();
  std::copy(pre_pow_hash.begin(), pre_pow_hash.end(), state->pre_pow_hash);
  state->timestamp = timestamp;
  state->nonce = nonce;
  hoohash_generate_matrix(state->pre_pow_hash, &state->matrix);
  digest32 out{};
  hoohash_hash(*state, out.data());
  return out;
}

digest32 pool_pepew(const std::array<uint8_t, 80>& header) {
  digest32 out{};
  pepew_hash(header.data(), out.data());
  return out;
}

digest32 pool_xelis(const std::array<uint8_t, 112>& work) {
  // ~544 KB of scratch: one per connection thread, kept for its later shares.
  thread_local std::unique_ptr<xelis_scratch> scratch;
  if (!scratch) scratch = std::make_unique<xelis_scratch>();
  digest32 out{};
  xelis_hash_v3(work.data(), scratch.get(), out.data());
  return out;
}

digest32 pool_sha256d(const uint8_t* data, size_t size) {
  digest32 out{};
  sha256d(data, size, out.data());
  return out;
}
