// The test pool's view of the hash functions: one call per dialect, over the shared algorithm code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using digest32 = std::array<uint8_t, 32>;

// Hoohash v110 of (pre-PoW hash, timestamp, nonce): the digest a miner submits as its pow hash.
digest32 pool_hoohash(const std::array<uint8_t, 32>& pre_pow_hash, uint64_t timestamp, uint64_t nonce);

// PEPEW of an 80-byte bitcoin-style header, in BLAKE3 output order.
digest32 pool_pepew(const std::array<uint8_t, 80>& header);

// XELIS hash v3 of a 112-byte miner work.
digest32 pool_xelis(const std::array<uint8_t, 112>& work);

// Double SHA-256 (coinbase and merkle hashing).
digest32 pool_sha256d(const uint8_t* data, size_t size);
