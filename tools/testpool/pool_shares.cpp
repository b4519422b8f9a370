// Share checks: parse the submitted fields, recompute the digest, compare with the target.
#include "pool_shares.h"

#include <cctype>
#include <cstdio>

#include "algo/targets_xelis.h"
#include "pool_hash.h"
#include "pool_target.h"

std::optional<uint64_t> parse_htn_nonce(std::string_view text, std::string_view extranonce_hex) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  std::string full(text);
  if (!extranonce_hex.empty() && full.size() < 16) {
    // The server pads the miner's part to fill what the extranonce leaves free.
    size_t room = extranonce_hex.size() < 16 ? 16 - extranonce_hex.size() : 0;
    if (full.size() < room) full.insert(0, room - full.size(), '0');
    full.insert(0, extranonce_hex);
  }
  return parse_hex_u64(full);
}

share_check check_htn_share(const htn_job& job, std::string_view nonce_text, const std::string* pow_hash_text,
                            std::string_view extranonce_hex, double difficulty,
                            std::set<std::string>* accepted_keys) {
  share_check check;
  auto nonce = parse_htn_nonce(nonce_text, extranonce_hex);
  if (!nonce) {
    check.verdict = share_verdict::no_reply;
    return check;
  }
  std::optional<std::vector<uint8_t>> claimed;
  if (pow_hash_text) {
    claimed = from_hex(*pow_hash_text);
    if (!claimed || claimed->size() != 32) {
      check.verdict = share_verdict::bad_data;
      return check;
    }
  }
  char key[24];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(*nonce));
  if (accepted_keys && accepted_keys->count(key)) {
    check.verdict = share_verdict::duplicate;
    return check;
  }
  digest32 digest = pool_hoohash(job.pre_pow_hash, job.timestamp_ms, *nonce);
  check.share_difficulty = htn_digest_difficulty(digest);
  if (claimed && !std::equal(digest.begin(), digest.end(), claimed->begin())) {
    check.verdict = share_verdict::wrong_pow_hash;
    return check;
  }
  if (!htn_digest_meets(digest, htn_pool_target(difficulty))) {
    check.verdict = share_verdict::low_difficulty;
    return check;
  }
  if (accepted_keys) accepted_keys->insert(key);
  check.verdict = share_verdict::accepted;
  return check;
}

share_check check_pepew_header(const std::array<uint8_t, 80>& header, double difficulty) {
  share_check check;
  digest32 digest = pool_pepew(header);
  check.share_difficulty = pepew_digest_difficulty(digest);
  check.verdict = pepew_digest_meets(digest, pepew_pool_target(difficulty)) ? share_verdict::accepted
                                                                             : share_verdict::low_difficulty;
  return check;
}

static share_check field_error(const char* text) {
  share_check check;
  check.verdict = share_verdict::bad_data;
  check.detail = text;
  return check;
}

share_check check_pepew_share(const pepew_job& job, std::string_view extranonce2_text,
                              std::string_view ntime_text, std::string_view nonce_text, double difficulty,
                              std::set<std::string>* accepted_keys) {
  auto extranonce2 = from_hex(extranonce2_text);
  if (!extranonce2 || extranonce2->size() != job.extranonce2_size)
    return field_error("incorrect size of extranonce2");
  auto ntime = ntime_text.size() == 8 ? parse_hex_u64(ntime_text) : std::nullopt;
  if (!ntime) return field_error("incorrect size of ntime");
  if (*ntime < job.ntime || *ntime > uint64_t{job.ntime} + 7200) return field_error("ntime out of range");
  auto nonce = nonce_text.size() == 8 ? parse_hex_u64(nonce_text) : std::nullopt;
  if (!nonce) return field_error("incorrect size of nonce");

  // Servers compare the submitted texts, lower-cased, as the duplicate key.
  std::string key = std::string(extranonce2_text) + std::string(ntime_text) + std::string(nonce_text);
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (accepted_keys && accepted_keys->count(key)) {
    share_check check;
    check.verdict = share_verdict::duplicate;
    return check;
  }
  auto header = pepew_build_header(job, job.extranonce1, *extranonce2, static_cast<uint32_t>(*ntime),
                                   static_cast<uint32_t>(*nonce));
  share_check check = check_pepew_header(header, difficulty);
  if (check.verdict == share_verdict::accepted && accepted_keys) accepted_keys->insert(key);
  return check;
}

share_check check_xel_share(const xel_share_context& context, std::string_view nonce_text,
                            std::set<std::string>* accepted_keys) {
  share_check check;
  const auto nonce = nonce_text.size() == 16 ? parse_hex_u64(nonce_text) : std::nullopt;
  if (!nonce || !context.job) {
    check.verdict = share_verdict::bad_data;
    return check;
  }
  std::string key(nonce_text);
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (accepted_keys && accepted_keys->count(key)) {
    check.verdict = share_verdict::duplicate;
    return check;
  }
  if (context.check_hash) {
    const digest32 hash =
        pool_xelis(xel_build_work(*context.job, context.extranonce, context.pubkey, *nonce));
    check.share_difficulty = xelis_hash_difficulty(hash.data());
    if (!xelis_hash_meets_difficulty(hash.data(), context.difficulty)) {
      check.verdict = share_verdict::low_difficulty;
      return check;
    }
  }
  if (accepted_keys) accepted_keys->insert(key);
  check.verdict = share_verdict::accepted;
  return check;
}

reject_reason reason_for(const share_check& check, pool_dialect dialect, htn_style style) {
  char number[64];
  std::snprintf(number, sizeof number, "%.8g", check.share_difficulty);
  switch (dialect) {
    case pool_dialect::pepepow:
      switch (check.verdict) {
        case share_verdict::job_not_found: return {21, "job not found"};
        case share_verdict::duplicate: return {22, "duplicate share"};
        case share_verdict::low_difficulty: return {23, std::string("low difficulty share of ") + number};
        default: return {20, check.detail.empty() ? "invalid share" : check.detail};
      }
    case pool_dialect::xelis:
      switch (check.verdict) {
        case share_verdict::job_not_found: return {21, "Job not found"};
        case share_verdict::duplicate: return {22, "Duplicate share"};
        case share_verdict::low_difficulty: return {23, "Low difficulty share"};
        default: return {20, "Invalid nonce"};
      }
    case pool_dialect::htn:
      break;
  }
  if (style == htn_style::miningcore) {
    switch (check.verdict) {
      case share_verdict::job_not_found: return {21, "job not found"};
      case share_verdict::duplicate: return {22, "duplicate share"};
      case share_verdict::low_difficulty: return {23, std::string("low difficulty share (") + number + ")"};
      case share_verdict::wrong_pow_hash: return {20, "Proof of Work hash is invalid"};
      default: return {20, "invalid params"};
    }
  }
  switch (check.verdict) {
    case share_verdict::job_not_found: return {21, "Job not found"};
    case share_verdict::duplicate: return {22, "Duplicate share submitted"};
    case share_verdict::low_difficulty: return {23, "Invalid difficulty"};
    case share_verdict::wrong_pow_hash: return {20, "Incorrect proof of work hash"};
    default: return {20, "Incorrect submission data."};
  }
}
