// Job makers and notify lines for the HTN, bitcoin-style (PEPEPOW) and XELIS dialects.
#include "pool_jobs.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "pool_hash.h"

namespace {

template <size_t N>
void fill_random(std::array<uint8_t, N>& bytes, std::mt19937_64& rng) {
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
}

void put_le32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string hex32(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

void append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

htn_job make_htn_job(std::string id, std::mt19937_64& rng, uint64_t now_ms) {
  htn_job job;
  job.id = std::move(id);
  fill_random(job.pre_pow_hash, rng);
  job.timestamp_ms = now_ms;
  return job;
}

std::array<uint64_t, 4> htn_header_words(const htn_job& job) {
  std::array<uint64_t, 4> words{};
  for (int w = 0; w < 4; w++)
    for (int b = 7; b >= 0; b--) words[w] = words[w] << 8 | job.pre_pow_hash[8 * w + b];
  return words;
}

std::string htn_notify_line(const htn_job& job, htn_style style) {
  auto words = htn_header_words(job);
  char params[256];
  std::snprintf(params, sizeof params, "[%s,[%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 "],%" PRIu64 "]",
                json_quote(job.id).c_str(), words[0], words[1], words[2], words[3], job.timestamp_ms);
  if (style == htn_style::miningcore)
    return std::string("{\"jsonrpc\":\"2.0\",\"method\":\"mining.notify\",\"params\":") + params + ",\"id\":null}";
  // The bridge repeats the job id as the request id when it is numeric.
  std::string id = job.id.find_first_not_of("0123456789") == std::string::npos && !job.id.empty() ? job.id : "null";
  return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"method\":\"mining.notify\",\"params\":" + params + "}";
}

pepew_job make_pepew_job(std::string id, std::mt19937_64& rng, uint32_t height, size_t extranonce_size,
                         uint32_t ntime, bool clean) {
  pepew_job job;
  job.id = std::move(id);
  fill_random(job.prevhash, rng);
  job.version = 0x20000000;
  job.nbits = 0x1e0fffff;
  job.ntime = ntime;
  job.clean = clean;
  static const char tag[] = "/vek testpool/";
  const size_t tag_size = sizeof tag - 1;

  // coinb1: version, one input spending nothing, script = height push, extranonce push, tag push.
  auto& c1 = job.coinb1;
  append(c1, {0x01, 0x00, 0x00, 0x00, 0x01});
  c1.insert(c1.end(), 32, 0x00);
  append(c1, {0xff, 0xff, 0xff, 0xff});
  size_t script_size = 4 + 1 + extranonce_size + 1 + tag_size;
  c1.push_back(static_cast<uint8_t>(script_size));
  append(c1, {0x03, static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8),
              static_cast<uint8_t>(height >> 16)});
  c1.push_back(static_cast<uint8_t>(extranonce_size));

  // coinb2: tag push, sequence, one pay-to-pubkey-hash output, lock time.
  auto& c2 = job.coinb2;
  c2.push_back(static_cast<uint8_t>(tag_size));
  c2.insert(c2.end(), tag, tag + tag_size);
  append(c2, {0xff, 0xff, 0xff, 0xff, 0x01});
  append(c2, {0x00, 0xe4, 0x0b, 0x54, 0x02, 0x00, 0x00, 0x00});  // 100 coins
  append(c2, {0x19, 0x76, 0xa9, 0x14});
  for (int i = 0; i < 20; i++) c2.push_back(static_cast<uint8_t>(rng()));
  append(c2, {0x88, 0xac, 0x00, 0x00, 0x00, 0x00});

  job.branches.resize(rng() % 4);
  for (auto& branch : job.branches) fill_random(branch, rng);
  return job;
}

std::string pepew_notify_line(const pepew_job& job) {
  // Stratum sends the previous hash with each 4-byte word byte-swapped.
  std::array<uint8_t, 32> swapped{};
  for (int w = 0; w < 8; w++)
    for (int b = 0; b < 4; b++) swapped[4 * w + b] = job.prevhash[4 * w + 3 - b];
  std::string branches = "[";
  for (size_t i = 0; i < job.branches.size(); i++)
    branches += (i ? ",\"" : "\"") + to_hex(job.branches[i].data(), 32) + "\"";
  branches += "]";
  return "{\"id\":null,\"method\":\"mining.notify\",\"params\":[" + json_quote(job.id) + ",\"" +
         to_hex(swapped.data(), 32) + "\",\"" + to_hex(job.coinb1) + "\",\"" + to_hex(job.coinb2) + "\"," +
         branches + ",\"" + hex32(job.version) + "\",\"" + hex32(job.nbits) + "\",\"" + hex32(job.ntime) + "\"," +
         (job.clean ? "true" : "false") + "]}";
}

std::array<uint8_t, 32> pepew_merkle_root(const pepew_job& job, const std::vector<uint8_t>& extranonce1,
                                          const std::vector<uint8_t>& extranonce2) {
  std::vector<uint8_t> coinbase = job.coinb1;
  coinbase.insert(coinbase.end(), extranonce1.begin(), extranonce1.end());
  coinbase.insert(coinbase.end(), extranonce2.begin(), extranonce2.end());
  coinbase.insert(coinbase.end(), job.coinb2.begin(), job.coinb2.end());
  auto root = pool_sha256d(coinbase.data(), coinbase.size());
  for (const auto& branch : job.branches) {
    uint8_t pair[64];
    std::copy(root.begin(), root.end(), pair);
    std::copy(branch.begin(), branch.end(), pair + 32);
    root = pool_sha256d(pair, sizeof pair);
  }
  return root;
}

std::array<uint8_t, 80> pepew_build_header(const pepew_job& job, const std::vector<uint8_t>& extranonce1,
                                           const std::vector<uint8_t>& extranonce2, uint32_t ntime,
                                           uint32_t nonce) {
  std::array<uint8_t, 80> header{};
  put_le32(header.data(), job.version);
  std::copy(job.prevhash.begin(), job.prevhash.end(), header.begin() + 4);
  auto root = pepew_merkle_root(job, extranonce1, extranonce2);
  std::copy(root.begin(), root.end(), header.begin() + 36);
  put_le32(header.data() + 68, ntime);
  put_le32(header.data() + 72, job.nbits);
  put_le32(header.data() + 76, nonce);
  return header;
}

xel_job make_xel_job(std::string id, std::mt19937_64& rng, uint64_t now_ms, bool clean) {
  xel_job job;
  job.id = std::move(id);
  job.timestamp_ms = now_ms;
  fill_random(job.work_hash, rng);
  job.clean = clean;
  return job;
}

std::string xel_notify_line(const xel_job& job) {
  char ts[24];
  std::snprintf(ts, sizeof ts, "%" PRIx64, job.timestamp_ms);  // unpadded, as the pool sends it
  return "{\"id\":null,\"method\":\"mining.notify\",\"params\":[" + json_quote(job.id) + ",\"" + ts + "\",\"" +
         to_hex(job.work_hash.data(), 32) + "\",\"xel/v3\"," + (job.clean ? "true" : "false") + "]}";
}

std::array<uint8_t, 112> xel_build_work(const xel_job& job,
                                        const std::array<uint8_t, 32>& extranonce,
                                        const std::array<uint8_t, 32>& pubkey, uint64_t nonce) {
  std::array<uint8_t, 112> work{};
  std::copy(job.work_hash.begin(), job.work_hash.end(), work.begin());
  for (int i = 0; i < 8; i++) {
    work[32 + i] = static_cast<uint8_t>(job.timestamp_ms >> (56 - 8 * i));
    work[40 + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
  }
  std::copy(extranonce.begin(), extranonce.end(), work.begin() + 48);
  std::copy(pubkey.begin(), pubkey.end(), work.begin() + 80);
  return work;
}

double xel_wire_difficulty(double difficulty) {
  return std::isfinite(difficulty) ? std::max(1.0, std::round(difficulty)) : 1.0;
}

std::string set_difficulty_line(double difficulty, pool_dialect dialect, htn_style style, diff_style format) {
  if (dialect == pool_dialect::xelis) {
    double whole = xel_wire_difficulty(difficulty);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", whole);
    return std::string("{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[") + buf + "]}";
  }
  std::string number = format_difficulty(difficulty, format);
  if (dialect == pool_dialect::pepepow)
    return "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[" + number + "]}";
  if (style == htn_style::miningcore)
    return "{\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[" + number + "],\"id\":null}";
  return "{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[" + number + "]}";
}
