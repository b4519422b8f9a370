// Share checks against digests from the reference vectors (computed outside this project).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "pool_shares.h"
#include "pool_target.h"

namespace {

// Reads a tab-separated fixture, drops its header line and skips rows with no fields. A missing
// file yields no rows, which the callers' size checks then catch.
std::vector<std::vector<std::string>> load_table(const std::string& name) {
  std::ifstream in(std::string(VEK_SOURCE_DIR) + "/tests/fixtures/vectors/" + name);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (!fields.empty()) rows.push_back(fields);
  }
  return rows;
}

// Input shorter than N bytes leaves the remaining bytes zero.
template <size_t N>
std::array<uint8_t, N> array_from_hex(const std::string& hex) {
  auto v = from_hex(hex).value();
  std::array<uint8_t, N> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

struct htn_case {
  htn_job job;
  uint64_t nonce;
  std::string digest_hex;
};

// Rows under the transform limit (the others are all ff and never shares), a spread of them.
std::vector<htn_case> htn_cases() {
  std::vector<htn_case> out;
  for (const auto& row : load_table("hoohash_v110.tsv")) {
    // Columns 0–3 hold the pre-PoW hash, timestamp, nonce and expected digest. Rows whose column 4
    // exceeds 300 are skipped.
    if (row.size() < 5 || std::stoi(row[4]) > 300) continue;
    htn_case c;
    c.job.id = "1";
    c.job.pre_pow_hash = array_from_hex<32>(row[0]);
    c.job.timestamp_ms = std::stoull(row[1]);
    c.nonce = std::stoull(row[2]);
    c.digest_hex = row[3];
    out.push_back(c);
  }
  std::vector<htn_case> spread;
  // The step is a twelfth of the rows, at least 1. For example, 100 usable rows give step 8, which
  // picks indices 0, 8, …, 96: thirteen cases.
  for (size_t i = 0; i < out.size(); i += std::max<size_t>(1, out.size() / 12)) spread.push_back(out[i]);
  return spread;
}

std::string nonce_hex(uint64_t nonce) {
  char buf[24];
  // Always 16 zero-padded hex digits, which parse_htn_nonce takes as a full-length nonce with no
  // extranonce added.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(nonce));
  return buf;
}

}  // namespace

TEST(PoolHtnShare, DifficultyJustBelowTheDigestAcceptsAndJustAboveRejects) {
  auto cases = htn_cases();
  // At least eight cases guard against an empty or truncated fixture.
  ASSERT_GE(cases.size(), 8u);
  for (const auto& c : cases) {
    auto digest = array_from_hex<32>(c.digest_hex);
    double worth = htn_digest_difficulty(digest);
    std::set<std::string> accepted;
    // Asking 0.1% more than the digest is worth must fail, and nothing is recorded as accepted.
    auto low = check_htn_share(c.job, nonce_hex(c.nonce), &c.digest_hex, "", worth * 1.001, &accepted);
    EXPECT_EQ(low.verdict, share_verdict::low_difficulty) << c.digest_hex;
    EXPECT_TRUE(accepted.empty());
    // Asking 0.1% less must succeed, and the reported share difficulty must be the digest's own
    // worth.
    auto ok = check_htn_share(c.job, nonce_hex(c.nonce), &c.digest_hex, "", worth * 0.999, &accepted);
    EXPECT_EQ(ok.verdict, share_verdict::accepted) << c.digest_hex;
    EXPECT_NEAR(ok.share_difficulty / worth, 1.0, 1e-12);
    // The first acceptance put this share into accepted, so submitting it again is a duplicate.
    auto again = check_htn_share(c.job, nonce_hex(c.nonce), &c.digest_hex, "", worth * 0.999, &accepted);
    EXPECT_EQ(again.verdict, share_verdict::duplicate);
  }
}

TEST(PoolHtnShare, ADigestThatIsNotTheNoncesDigestIsRefused) {
  auto c = htn_cases().front();
  std::string wrong = c.digest_hex;
  // Flipping the last hex digit leaves the digest well-formed but different.
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  // At difficulty 1e-12 the target is all ff, so the target cannot be what refuses these shares.
  // Passing no accepted set skips duplicate tracking.
  auto check = check_htn_share(c.job, nonce_hex(c.nonce), &wrong, "", 1e-12, nullptr);
  EXPECT_EQ(check.verdict, share_verdict::wrong_pow_hash);
  // Another nonce with the first nonce's digest: the pool hashes what was submitted.
  check = check_htn_share(c.job, nonce_hex(c.nonce + 1), &c.digest_hex, "", 1e-12, nullptr);
  EXPECT_EQ(check.verdict, share_verdict::wrong_pow_hash);
  // Without a digest (MiningCore form) only the target counts.
  EXPECT_EQ(check_htn_share(c.job, nonce_hex(c.nonce), nullptr, "", 1e-12, nullptr).verdict, share_verdict::accepted);
}

TEST(PoolHtnShare, MalformedFieldsGetNoReplyOrBadData) {
  auto c = htn_cases().front();
  // The malformed nonces are empty, a bare prefix, non-hex, 17 digits (longer than 16) and a bad
  // digit after 0x. The pool does not answer any of these.
  for (const char* nonce : {"", "0x", "zz", "12345678901234567", "0xg1"})
    EXPECT_EQ(check_htn_share(c.job, nonce, &c.digest_hex, "", 1e-12, nullptr).verdict, share_verdict::no_reply)
        << nonce;
  // A digest that is too short, one digit short, or not hex is answered as bad data.
  for (std::string pow : {std::string("00"), std::string(63, 'a'), std::string(64, 'g')})
    EXPECT_EQ(check_htn_share(c.job, nonce_hex(c.nonce), &pow, "", 1e-12, nullptr).verdict, share_verdict::bad_data);
}

TEST(PoolHtnShare, NonceTextsAsTheServersReadThem) {
  EXPECT_EQ(parse_htn_nonce("0x00000000000000ff", ""), 255u);
  EXPECT_EQ(parse_htn_nonce("ff", ""), 255u);
  // A short nonce gets the extranonce in front, its own digits right-aligned in the rest.
  EXPECT_EQ(parse_htn_nonce("ff", "ab"), 0xab000000000000ffull);
  EXPECT_EQ(parse_htn_nonce("00000000000000ff", "ab"), 255u);  // full length: used as is
  // The four extranonce digits plus the twelve nonce digits fill exactly sixteen.
  EXPECT_EQ(parse_htn_nonce("34567890abcd", "ab12"), 0xab1234567890abcdull);
  // Here 4 + 14 = 18 digits, more than sixteen fit.
  EXPECT_FALSE(parse_htn_nonce("1234567890abcd", "ab12"));  // no room for the extranonce
}

TEST(PoolPepewShare, VectorHeadersAgainstDifficultiesAroundTheirWorth) {
  int rows = 0;
  for (const auto& row : load_table("pepew.tsv")) {
    // Columns are the 80-byte header, its digest and the same limit column as the hoohash table.
    if (row.size() < 3 || std::stoi(row[2]) > 300) continue;
    auto header = array_from_hex<80>(row[0]);
    auto digest = array_from_hex<32>(row[1]);
    double worth = pepew_digest_difficulty(digest);
    EXPECT_EQ(check_pepew_header(header, worth * 0.999).verdict, share_verdict::accepted) << row[0];
    EXPECT_EQ(check_pepew_header(header, worth * 1.001).verdict, share_verdict::low_difficulty) << row[0];
    rows++;
  }
  // At least five rows must have been checked, so an empty fixture cannot pass.
  EXPECT_GE(rows, 5);
}

TEST(PoolPepewShare, FieldErrorsDuplicatesAndNtimeWindow) {
  std::mt19937_64 rng(9);
  pepew_job job = make_pepew_job("1", rng, 10, 8, 1700000000, true);
  // With a 4-byte extranonce2, the submitted extranonce2 must be exactly eight hex digits.
  job.extranonce1 = {1, 2, 3, 4};
  job.extranonce2_size = 4;
  std::set<std::string> accepted;
  struct row {
    const char* en2;
    const char* ntime;
    const char* nonce;
    const char* detail;
  };
  // The job's ntime is 1700000000, which is 0x6553f100. One second before it, and 0x1f8f (8079)
  // seconds after it, both fall outside the window. A non-hex extranonce2 reports the size
  // message.
  const row bad[] = {
      {"000000", "6553f100", "00000000", "incorrect size of extranonce2"},
      {"0000000g", "6553f100", "00000000", "incorrect size of extranonce2"},
      {"00000000", "6553f1", "00000000", "incorrect size of ntime"},
      {"00000000", "6553f0ff", "00000000", "ntime out of range"},
      {"00000000", "6554108f", "00000000", "ntime out of range"},
      {"00000000", "6553f100", "0000", "incorrect size of nonce"},
  };
  for (const auto& r : bad) {
    auto check = check_pepew_share(job, r.en2, r.ntime, r.nonce, 1e-12, &accepted);
    EXPECT_EQ(check.verdict, share_verdict::bad_data) << r.detail;
    EXPECT_EQ(check.detail, r.detail);
    // For pepepow, the reply message is the check's own detail text.
    EXPECT_EQ(reason_for(check, pool_dialect::pepepow, htn_style::bridge).message, r.detail);
  }
  // At difficulty 1e-12 the target is all ff: every header is a share, once.
  EXPECT_EQ(check_pepew_share(job, "0000abcd", "6553f100", "0000002a", 1e-12, &accepted).verdict,
            share_verdict::accepted);
  // Hex case does not matter: the uppercase form of the same extranonce2 and nonce counts as the
  // same share.
  EXPECT_EQ(check_pepew_share(job, "0000ABCD", "6553f100", "0000002A", 1e-12, &accepted).verdict,
            share_verdict::duplicate);
  // Changing only the nonce makes a new share.
  EXPECT_EQ(check_pepew_share(job, "0000abcd", "6553f100", "0000002b", 1e-12, &accepted).verdict,
            share_verdict::accepted);
}

TEST(PoolShareReasons, EachServerFamilyUsesItsOwnWords) {
  share_check low;
  low.verdict = share_verdict::low_difficulty;
  low.share_difficulty = 0.5;
  share_check stale;
  stale.verdict = share_verdict::job_not_found;
  share_check wrong;
  wrong.verdict = share_verdict::wrong_pow_hash;
  share_check dup;
  dup.verdict = share_verdict::duplicate;
  struct row {
    // Each row holds a reference to one of the checks above, which outlive the table.
    const share_check& check;
    pool_dialect dialect;
    htn_style style;
    int code;
    const char* message;
  };
  // The bridge style uses codes 20 to 23 with fixed phrases. MiningCore words the same codes in
  // lowercase and puts the difficulty in parentheses, while pepepow writes "of" before it.
  const row rows[] = {
      {low, pool_dialect::htn, htn_style::bridge, 23, "Invalid difficulty"},
      {stale, pool_dialect::htn, htn_style::bridge, 21, "Job not found"},
      {wrong, pool_dialect::htn, htn_style::bridge, 20, "Incorrect proof of work hash"},
      {dup, pool_dialect::htn, htn_style::bridge, 22, "Duplicate share submitted"},
      {low, pool_dialect::htn, htn_style::miningcore, 23, "low difficulty share (0.5)"},
      {stale, pool_dialect::htn, htn_style::miningcore, 21, "job not found"},
      {low, pool_dialect::pepepow, htn_style::bridge, 23, "low difficulty share of 0.5"},
      {dup, pool_dialect::pepepow, htn_style::bridge, 22, "duplicate share"},
  };
  for (const auto& r : rows) {
    auto reason = reason_for(r.check, r.dialect, r.style);
    EXPECT_EQ(reason.code, r.code) << r.message;
    EXPECT_EQ(reason.message, r.message);
  }
}

TEST(PoolJobWindow, KeepsTheNewestJobsOnly) {
  job_window<htn_job> window(3);
  for (int i = 1; i <= 5; i++) {
    htn_job job;
    job.id = std::to_string(i);
    window.add(job);
  }
  // With room for three, adding jobs 1 to 5 evicts 1 and 2.
  EXPECT_EQ(window.size(), 3u);
  EXPECT_EQ(window.find("2"), nullptr);
  ASSERT_NE(window.find("3"), nullptr);
  EXPECT_EQ(window.newest()->id, "5");
  // An evicted job has no accepted set.
  EXPECT_EQ(window.accepted_keys("1"), nullptr);
  // The set belongs to the job in the window, so an insert is seen by later lookups.
  window.accepted_keys("4")->insert("x");
  EXPECT_EQ(window.accepted_keys("4")->count("x"), 1u);
}
