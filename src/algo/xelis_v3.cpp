// XELIS hash v3: the stages shared by every path, the portable path and the path dispatcher.
#include "algo/xelis_v3.h"

#include <atomic>
#include <cstring>

#include "algo/xelis_aes.h"
#include "algo/xelis_chacha.h"
#include "algo/xelis_v3_core.h"
#include "algo/xelis_v3_stages.h"
#include "blake3.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the pad is hashed as little-endian words");

namespace {

constexpr size_t chunk_size = 32;
constexpr size_t nonce_size = 12;
constexpr int fill_rounds = 8;

void blake3_256(const uint8_t* data, size_t len, uint8_t out[32]) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, len);
  blake3_hasher_finalize(&hasher, out, 32);
}

// Division by plain 128-bit arithmetic (the compiler's helpers).
struct portable_division {
  static uint64_t rem(uint64_t high, uint64_t low, uint64_t d) {
    return (uint64_t)(xelis::combine(high, low) % d);
  }
  static uint64_t quotient_low(uint64_t high, uint64_t low, uint64_t d) {
    return (uint64_t)(xelis::combine(high, low) / d);
  }
};

struct path_entry {
  xelis_path path;
  const char* name;
  void (*hash)(const uint8_t*, xelis_scratch*, uint8_t*);
};

constexpr path_entry paths[] = {
    {xelis_path::portable, "portable", xelis_hash_v3_portable},
    {xelis_path::aesni_avx2, "aesni-avx2", xelis_hash_v3_aesni_avx2},
};

const path_entry& entry_for(xelis_path path) {
  for (const auto& e : paths)
    if (e.path == path) return e;
  return paths[0];
}

bool cpu_supports(xelis_path path) {
  __builtin_cpu_init();
  if (path == xelis_path::aesni_avx2)
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("avx2");
  return true;
}

const path_entry* detect() {
  return &entry_for(cpu_supports(xelis_path::aesni_avx2) ? xelis_path::aesni_avx2
                                                         : xelis_path::portable);
}

std::atomic<const path_entry*> current{nullptr};

const path_entry& current_entry() {
  const path_entry* e = current.load(std::memory_order_acquire);
  if (!e) {
    e = detect();
    current.store(e, std::memory_order_release);
  }
  return *e;
}

}  // namespace

void xelis_fill_scratchpad(const uint8_t work[xelis_work_size], xelis_scratch* scratch,
                           xelis_keystream_fn keystream) {
  // Every share starts at stream block 0 over a zeroed pad, so writing the stream is the same as
  // XORing it in.
  uint8_t* pad = reinterpret_cast<uint8_t*>(scratch->words);
  uint8_t chained[64];  // previous digest, then the chunk (zero-padded)
  uint8_t nonce[nonce_size];
  blake3_256(work, xelis_work_size, chained);
  memcpy(nonce, chained, nonce_size);
  constexpr size_t chunks = (xelis_work_size + chunk_size - 1) / chunk_size;
  size_t offset = 0;
  for (size_t k = 0; k < chunks; ++k) {
    const size_t take = xelis_work_size - k * chunk_size < chunk_size
                            ? xelis_work_size - k * chunk_size
                            : chunk_size;
    memset(chained + 32, 0, 32);
    memcpy(chained + 32, work + k * chunk_size, take);
    uint8_t key[32];
    blake3_256(chained, sizeof chained, key);
    memcpy(chained, key, 32);
    const size_t share = (xelis_scratch_bytes - offset) / (chunks - k);
    uint8_t* part = pad + offset;
    keystream(key, nonce, 0, fill_rounds, part, share);
    offset += share;
    memcpy(nonce, part + share - nonce_size, nonce_size);
  }
}

void xelis_digest_scratchpad(const xelis_scratch& scratch, uint8_t hash[xelis_hash_size]) {
  blake3_256(reinterpret_cast<const uint8_t*>(scratch.words), xelis_scratch_bytes, hash);
}

void xelis_hash_v3_portable(const uint8_t work[xelis_work_size], xelis_scratch* scratch,
                            uint8_t hash[xelis_hash_size]) {
  xelis_fill_scratchpad(work, scratch, chacha_keystream);
  xelis::mix_scratchpad<portable_division>(scratch->words, aes_encrypt_round);
  xelis_digest_scratchpad(*scratch, hash);
}

void xelis_hash_v3(const uint8_t work[xelis_work_size], xelis_scratch* scratch,
                   uint8_t hash[xelis_hash_size]) {
  current_entry().hash(work, scratch, hash);
}

bool xelis_hash_v3_on(xelis_path path, const uint8_t work[xelis_work_size], xelis_scratch* scratch,
                      uint8_t hash[xelis_hash_size]) {
  if (path == xelis_path::automatic) path = detect()->path;
  if (!cpu_supports(path)) return false;
  entry_for(path).hash(work, scratch, hash);
  return true;
}

bool xelis_path_supported(xelis_path path) { return cpu_supports(path); }

bool xelis_force_path(xelis_path path) {
  if (path == xelis_path::automatic) {
    current.store(detect(), std::memory_order_release);
    return true;
  }
  if (!cpu_supports(path)) return false;
  current.store(&entry_for(path), std::memory_order_release);
  return true;
}

xelis_path xelis_path_in_use() { return current_entry().path; }

const char* xelis_path_name(xelis_path path) {
  return path == xelis_path::automatic ? "automatic" : entry_for(path).name;
}
