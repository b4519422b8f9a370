// Submit lines, duplicate lists, pool-reply classification and share lines, as tables.
#include <gtest/gtest.h>

#include <cstring>

#include "net/share_result.h"
#include "net/submit_dedup.h"
#include "net/submit_format.h"
#include "net/work.h"

namespace {

TEST(SubmitLines, HtnLineIsExact) {
  work w;
  w.worker = "hoosat:qabc.rig";
  w.vek_job_id = "42";
  w.nonce = 0x0001020304050607ull;
  for (int i = 0; i < 32; i++) w.pow_hash[i] = static_cast<uint8_t>(0xa0 + i);
  // The nonce is printed as 16 hex digits, most significant first, and pow_hash as its 32 bytes in
  // index order.
  EXPECT_EQ(htn_submit_line(w),
            "{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"hoosat:qabc.rig\",\"42\",\"0001020304050607\","
            "\"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\"]}");
}

TEST(SubmitLines, PoolControlledTextThatWouldBreakTheLineIsRefused) {
  work w;
  w.worker = "hoosat:q";
  // A quote, a backslash or a tab in the job id would break the JSON line, so the line is refused
  // as an empty string.
  for (const char* bad : {"4\",\"x", "a\\b", "tab\there"}) {
    w.vek_job_id = bad;
    EXPECT_EQ(htn_submit_line(w), "") << bad;
  }
  // The longest job id taken from a pool and the longest worker still make one whole line.
  w.vek_job_id = std::string(work_max_job_id_len, 'j');
  // At both maximum lengths the line is still built in full.
  w.worker = std::string(work_max_worker_len, 'w');
  EXPECT_NE(htn_submit_line(w).find("\"" + w.vek_job_id + "\""), std::string::npos);
  // 1100 characters exceed the line's length limit, so the result is empty rather than cut short.
  w.worker = std::string(1100, 'w');  // longer than a submit line may be
  EXPECT_EQ(htn_submit_line(w), "");
}

TEST(SubmitLines, NonceTextsAndShareDifficulty) {
  EXPECT_EQ(htn_nonce_text(0), "0000000000000000");
  EXPECT_EQ(htn_nonce_text(0xfedcba9876543210ull), "fedcba9876543210");
  std::array<uint8_t, 32> hash{};
  // An all-zero hash gives 0 rather than a division by zero.
  EXPECT_EQ(htn_share_difficulty(hash), 0.0);
  // Bytes 24 to 31 are read as a little-endian 64-bit v, and the difficulty is 4294901760 / v.
  // Setting byte 24 to 1 gives v = 1; setting byte 28 to 1 gives v = 2^32.
  hash[31] = 0x00;
  hash[24] = 0x01;  // v = 1
  EXPECT_DOUBLE_EQ(htn_share_difficulty(hash), 4294901760.0);
  hash.fill(0);
  hash[28] = 0x01;  // v = 2^32
  EXPECT_DOUBLE_EQ(htn_share_difficulty(hash), 4294901760.0 / 4294967296.0);
}

TEST(SubmitLines, GenericLineInBothByteOrders) {
  work w;
  w.job_id = "b7";
  w.xnonce2 = {0x01, 0x00, 0x00, 0x00};
  // data[17] and data[19] are printed as eight hex digits each: as written with true, byte-swapped
  // with false, so 0x6543210f becomes 0f214365. xnonce2 is printed as its bytes in order.
  w.data[17] = 0x6543210f;
  w.data[19] = 0x000000ab;
  EXPECT_EQ(generic_submit_line("PWallet", w, true),
            "{\"method\": \"mining.submit\", \"params\": [\"PWallet\", \"b7\", \"01000000\", \"6543210f\", "
            "\"000000ab\"], \"id\":4}");
  EXPECT_EQ(generic_submit_line("PWallet", w, false),
            "{\"method\": \"mining.submit\", \"params\": [\"PWallet\", \"b7\", \"01000000\", \"0f214365\", "
            "\"ab000000\"], \"id\":4}");
}

TEST(SubmitLines, XelisLineAndPepepowSolutionKey) {
  std::array<uint8_t, 8> nonce{0, 0, 0, 0, 0, 0, 1, 0xff};
  // The eight nonce bytes are printed in order, giving 00000000000001ff.
  EXPECT_EQ(xel_submit_line("xel:w", "j9", nonce),
            "{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"xel:w\",\"j9\",\"00000000000001ff\"]}");
  work w;
  // A work with no job id gives an empty key.
  EXPECT_EQ(pepepow_solution_key(w), "");
  w.job_id = "b7";
  w.data[19] = 0x1234;
  // The key joins the job id, the extranonce2 hex (0 when empty) and data[19] as eight hex digits.
  EXPECT_EQ(pepepow_solution_key(w), "b7_0_00001234");
  w.xnonce2 = {0xab, 0x01};
  w.vek_job_id = "v1";
  // Once set, vek_job_id takes the place of job_id, and xnonce2 {0xab, 0x01} gives ab01.
  EXPECT_EQ(pepepow_solution_key(w), "v1_ab01_00001234");
}

TEST(SubmittedIds, DuplicateRefusedAndOldestForgottenAfter128) {
  submitted_id_list list;
  EXPECT_TRUE(submitted_ids_add(list, "first"));
  EXPECT_FALSE(submitted_ids_add(list, "first"));
  // "first" plus these 127 fill the 128 places.
  for (int i = 0; i < 127; i++) ASSERT_TRUE(submitted_ids_add(list, "id" + std::to_string(i)));
  EXPECT_FALSE(submitted_ids_add(list, "first"));  // still among the 128
  EXPECT_TRUE(submitted_ids_add(list, "id-129"));    // pushes "first" out
  EXPECT_TRUE(submitted_ids_add(list, "first"));
  // Keys of 204 characters are kept whole, so the 200-character prefix is a separate key.
  EXPECT_TRUE(submitted_ids_add(list, std::string(200, 'k') + "tail"));
  EXPECT_TRUE(submitted_ids_add(list, std::string(200, 'k')));  // keys are whole: a prefix is another key
  EXPECT_TRUE(submitted_ids_contains(list, std::string(200, 'k') + "tail"));
  submitted_ids_clear(list);
  // After clearing, any id counts as new again.
  EXPECT_TRUE(submitted_ids_add(list, "first"));
}

TEST(PoolReplies, Classification) {
  // Only id 4, the submit id, yields verdicts. A true result with an error is a rejection carrying
  // the reason, and an error in object form gives its message. Ids 1 and 2 are ignored and 666 is
  // a keepalive. Other numbers and the string "4" are unknown, a null id or a non-object is
  // ignored, and truncated or empty text is a parse error.
  struct row {
    const char* line;
    reply_kind kind;
    bool accepted;
    const char* reason;  // null: none
  } rows[] = {
      {"{\"id\":4,\"result\":true,\"error\":null}", reply_kind::verdict, true, nullptr},
      {"{\"id\":4,\"result\":null,\"error\":[23,\"low difficulty share of 0.5\",null]}", reply_kind::verdict, false,
       "low difficulty share of 0.5"},
      {"{\"id\":4,\"result\":false,\"error\":[21,\"Job not found\",null]}", reply_kind::verdict, false,
       "Job not found"},
      {"{\"result\":false,\"error\":{\"code\":23,\"message\":\"low difficulty share (1.2)\",\"data\":null},\"id\":4}",
       reply_kind::verdict, false, "low difficulty share (1.2)"},
      {"{\"id\":4,\"result\":false,\"error\":null}", reply_kind::verdict, false, nullptr},
      {"{\"id\":4,\"result\":null,\"error\":null}", reply_kind::verdict, false, nullptr},
      {"{\"id\":4,\"result\":true,\"error\":[20,\"odd\",null]}", reply_kind::verdict, false, "odd"},
      {"{\"id\":2,\"result\":true,\"error\":null}", reply_kind::ignored, false, nullptr},
      {"{\"id\":1,\"result\":[true,\"EthereumStratum/1.0.0\"],\"error\":null}", reply_kind::ignored, false, nullptr},
      {"{\"id\":666,\"result\":true}", reply_kind::keepalive, false, nullptr},
      {"{\"id\":99,\"result\":true,\"error\":null}", reply_kind::unknown_id, false, nullptr},
      {"{\"id\":\"4\",\"result\":true}", reply_kind::unknown_id, false, nullptr},
      {"{\"id\":null,\"result\":true}", reply_kind::ignored, false, nullptr},
      {"[1,2,3]", reply_kind::ignored, false, nullptr},
      {"{\"id\":4,", reply_kind::parse_error, false, nullptr},
      {"", reply_kind::parse_error, false, nullptr},
  };
  for (const row& r : rows) {
    const pool_reply reply = classify_pool_reply(r.line);
    EXPECT_EQ(reply.kind, r.kind) << r.line;
    EXPECT_EQ(reply.accepted, r.accepted) << r.line;
    // has_reason must match the row; the text is compared only when a reason is expected.
    EXPECT_EQ(reply.has_reason, r.reason != nullptr) << r.line;
    if (r.reason) {
      EXPECT_EQ(reply.reason, r.reason) << r.line;
    }
  }
}

TEST(ShareLines, DifficultyText) {
  // With the first flag set, the text is the share difficulty with eight decimals. The network
  // difficulty is added when the third flag is set and the value is nonzero. With the first flag
  // clear, the text is the acceptance rate of the last two counts: 3 and 1 give 75.0%, and both
  // zero give n/a. The second flag gives a fixed PepePOW name.
  struct row {
    share_diff_input in;
    const char* text;
  } rows[] = {
      {{true, false, true, 0.5, 2.25, 1, 0}, "diff 0.50000000 / net 2.25000000"},
      {{true, false, true, 0.5, 0, 1, 0}, "diff 0.50000000"},
      {{true, false, false, 0.5, 2.25, 1, 0}, "diff 0.50000000"},
      {{false, false, true, 0.5, 2.25, 3, 1}, "75.0% accepted"},
      {{false, false, true, 0.5, 2.25, 0, 0}, "n/a"},
      {{true, true, false, 0.5, 2.25, 1, 0}, "PepePOW HoohashV110"},
  };
  for (const row& r : rows) EXPECT_EQ(share_diff_text(r.in), r.text);
  // Unlike share_diff_text, zero of zero reads as 100.0%, and 2 of 3 rounds to 66.7%.
  EXPECT_EQ(share_acceptance_text(0, 0), "100.0% accepted");
  EXPECT_EQ(share_acceptance_text(2, 1), "66.7% accepted");
}

TEST(ShareLines, Forms) {
  share_line_input in;
  in.diff_text = "diff 1.00000000";
  in.accepted = true;
  in.solved = 3;
  in.accepted_total = 3;
  in.user_shares = 3;
  // Three accepted of three give 100.0%.
  EXPECT_EQ(share_line_text(in),
            "\33[32m✓ ACCEPTED\33[01;37m #3 found! \33[36m(diff 1.00000000) \33[01;37m100.0% accepted "
            "\33[38;5;33m[3 shares]");
  in.no_color = true;
  in.accepted = false;
  in.rejected_total = 1;
  // One rejection makes 3 of 4, 75.0%. no_color drops only the verdict's leading color; later
  // escapes stay.
  EXPECT_EQ(share_line_text(in),
            "(REJECTED)\33[01;37m rejected: \33[36m(diff 1.00000000) \33[01;37m75.0% accepted \33[38;5;33m[3 shares]");
  in.no_color = false;
  in.accepted = true;
  in.devfee_shares = 2;
  in.devfee_time_credits = 1;
  in.fee_window = true;
  // In the fee window the found count takes another color. The bracket agrees with three user
  // shares plus one time credit: 4 shares, and 1 / 4 = 25.00%.
  EXPECT_EQ(share_line_text(in),
            "\33[32m✓ ACCEPTED\33[38;5;214m #3 found! \33[36m(diff 1.00000000) \33[01;37m75.0% accepted "
            "\33[38;5;33m[4 shares, 25.00% DevFee]");
  in.nonce_accounting = true;
  in.user_attempts = 985;
  in.devfee_attempts = 15;
  // With nonce accounting, the fee share comes from attempts: 15 / (985 + 15) = 1.50%.
  EXPECT_NE(share_line_text(in).find("[4 shares, 1.50% of hashrate on DevFee]"), std::string::npos);
  in.xelis_algo = true;
  // The XELIS form drops the found count and difficulty and reports the fee shares, 2 here.
  EXPECT_EQ(share_line_text(in),
            "\33[32m✓ ACCEPTED\33[38;5;214m   (75.0% accepted) [2 total DF shares]\33[38;5;214m (DevFee Mining "
            "Active)\33[0m");
}

TEST(ShareLines, BadProofOfWorkDoesNotCountTowardsFlip) {
  // A bad proof-of-work reject does not add to the run that flips pools; other reasons and a
  // missing reason do.
  EXPECT_FALSE(reject_counts_towards_flip("Incorrect proof of work hash"));
  EXPECT_TRUE(reject_counts_towards_flip("Job not found"));
  EXPECT_TRUE(reject_counts_towards_flip(nullptr));
}

}  // namespace
