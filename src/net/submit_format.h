// Submit lines of the three stratum dialects and the HTN share difficulty, as pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct work;

// 16 lower-case hex digits, most significant first.
std::string htn_nonce_text(uint64_t nonce);
// Difficulty of an HTN share from bytes 24..31 of its digest (0 when they are all zero).
double htn_share_difficulty(const std::array<uint8_t, 32>& pow_hash);
// {"id":4,"method":"mining.submit","params":[worker, job, nonce, hash]}; empty when over 511 chars.
std::string htn_submit_line(const work& w);
// {"id":4,"method":"mining.submit","params":[worker, job, nonce]} of the XELIS dialect.
std::string xel_submit_line(const std::string& worker, const std::string& job_id,
                            const std::array<uint8_t, 8>& nonce);
// Bitcoin-style submit with ntime and nonce texts taken from header words 17 and 19.
std::string generic_submit_line(const std::string& wallet, const work& w, bool pepepow);
// "job_extranonce2_nonce" key used to refuse a second submit of the same PEPEPOW solution.
std::string pepepow_solution_key(const work& w);
// Text of a header word: as a number (PEPEPOW) or its bytes in memory order.
std::string header_word_text(uint32_t word, bool as_number);
std::string bytes_to_hex(const uint8_t* bytes, size_t len);
