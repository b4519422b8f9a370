// Jobs of the three dialects the test pool speaks, and the notify / set_difficulty lines that
// carry them, written the way real servers write them.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pool_text.h"

enum class pool_dialect { htn, pepepow, xelis };

// HTN servers come in two families that differ in member order, number formats and replies.
enum class htn_style { bridge, miningcore };

struct htn_job {
  std::string id;
  std::array<uint8_t, 32> pre_pow_hash{};
  uint64_t timestamp_ms = 0;
  std::string extranonce;  // the connection's extranonce (hex) when the job was sent
};

struct pepew_job {
  std::string id;
  std::array<uint8_t, 32> prevhash{};  // block-internal byte order (as hashed in the header)
  std::vector<uint8_t> coinb1, coinb2;
  std::vector<std::array<uint8_t, 32>> branches;
  uint32_t version = 0, nbits = 0, ntime = 0;
  bool clean = true;
  std::vector<uint8_t> extranonce1;  // the connection's extranonce1 when the job was sent
  size_t extranonce2_size = 4;
};

struct xel_job {
  std::string id;
  uint64_t timestamp_ms = 0;
  std::array<uint8_t, 32> work_hash{};
  bool clean = true;
};

htn_job make_htn_job(std::string id, std::mt19937_64& rng, uint64_t now_ms);
// The pre-PoW hash as the four little-endian 64-bit words of the notify.
std::array<uint64_t, 4> htn_header_words(const htn_job& job);
std::string htn_notify_line(const htn_job& job, htn_style style);

// A coinbase with a BIP34 height push whose script leaves extranonce_size bytes between coinb1
// and coinb2 (extranonce1 followed by extranonce2); 0 to 3 random merkle branches.
pepew_job make_pepew_job(std::string id, std::mt19937_64& rng, uint32_t height, size_t extranonce_size,
                         uint32_t ntime, bool clean);
std::string pepew_notify_line(const pepew_job& job);
// The 80-byte header a miner hashes for this job, its extranonces, ntime and nonce.
std::array<uint8_t, 80> pepew_build_header(const pepew_job& job, const std::vector<uint8_t>& extranonce1,
                                           const std::vector<uint8_t>& extranonce2, uint32_t ntime,
                                           uint32_t nonce);
std::array<uint8_t, 32> pepew_merkle_root(const pepew_job& job, const std::vector<uint8_t>& extranonce1,
                                          const std::vector<uint8_t>& extranonce2);

xel_job make_xel_job(std::string id, std::mt19937_64& rng, uint64_t now_ms, bool clean);
std::string xel_notify_line(const xel_job& job);
// The 112-byte miner work of a share: work hash, timestamp and nonce (both big-endian), the
// connection's extra nonce and public key.
std::array<uint8_t, 112> xel_build_work(const xel_job& job,
                                        const std::array<uint8_t, 32>& extranonce,
                                        const std::array<uint8_t, 32>& pubkey, uint64_t nonce);
// The difficulty as the XELIS dialect sends it: a whole number, at least 1.
double xel_wire_difficulty(double difficulty);

// "mining.set_difficulty" in the dialect's own form (XELIS: an integer, at least 1).
std::string set_difficulty_line(double difficulty, pool_dialect dialect, htn_style style, diff_style format);
