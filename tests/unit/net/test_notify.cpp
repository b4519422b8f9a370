// Job notifications of the three dialects and the coinbase block height; no sockets needed.
#include <gtest/gtest.h>

#include <cstring>

#include "algo/targets.h"
#include "core/hex.h"
#include "net/notify.h"
#include "net/session.h"
#include "net/work.h"
#include "net_test_support.h"

using namespace net_test;

namespace {

// Feeds mining.notify lines straight into stratum_handle_method on a local stratum_ctx, with no
// socket, across three dialects. The Vek dialect (opt_vek) stores uint64 header words plus a
// timestamp in vek_header. The Xelis dialect (xel_mode) writes hex into ctx.miner_work. The
// generic dialect builds the coinbase and job fields in ctx.job. Each fixture picks its dialect in
// SetUp, and the tables check what is stored, what is logged, and that a refused job leaves the
// previous one in place. notify_line wraps a params text in a request with id 7, and
// get_block_height is checked on hand-built coinbase bytes.
std::string notify_line(const std::string& params) {
  return R"({"id":7,"jsonrpc":"2.0","method":"mining.notify","params":)" + params + "}";
}

// Searching resumes one character past each match, so overlapping matches are counted. A text with
// no match gives 0.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class HtnNotifyTest : public testing::Test {
 protected:
  void SetUp() override { settings.opt_vek = true; }
  settings_guard restore;
  stratum_ctx ctx{"User"};
};

// The four words fill the first 32 bytes of vek_header and the timestamp is the fifth word, giving
// a header_len of 40 bytes (5 × 8).
TEST_F(HtnNotifyTest, BridgeJobGivesThePrePowHashAndTimestamp) {
  ASSERT_TRUE(stratum_handle_method(
      &ctx, notify_line("[\"7\",[2769687437080476293,2642455852654975590,16370749824715673019,"
                        "15145064868898544117],1712345678901]")));
  EXPECT_STREQ(ctx.vek_job_id, "7");
  EXPECT_EQ(ctx.vek_header_len, 40u);
  EXPECT_TRUE(ctx.vek_job_ready);
  uint8_t bytes[40];
  // vek_header holds uint64 words, so its first 32 bytes are copied out to be compared as hex.
  memcpy(bytes, ctx.vek_header.data(), sizeof(bytes));
  std::string hex = bin2hex(bytes, 32);
  // The words are little-endian pieces of the pre-PoW hash (worked out independently of this code).
  EXPECT_EQ(hex, "853a0bb20ce86f2666da260099e3ab24bb4df7c83a9630e3f519f29a41142ed2");
  EXPECT_EQ(ctx.vek_header[4], 1712345678901u);
  EXPECT_EQ(ctx.vek_header[3], 15145064868898544117u);  // above 2^63, kept exactly
}

// header_len counts bytes and includes the timestamp word. Four words give 40, three give 32 ((3 +
// 1) × 8) and 31 give 256, and an unexpected length is stored with a warning. Thirty-two words do
// not fit and are refused, so 31 is the most accepted.
TEST_F(HtnNotifyTest, Shapes) {
  struct row {
    std::string params;
    bool stored;
    size_t header_len;
    const char* message;  // "" when nothing must be logged
  };
  std::string words31 = "[", words32 = "[";
  for (int i = 0; i < 32; i++) {
    if (i < 31) words31 += (i ? "," : "") + std::to_string(i);
    words32 += (i ? "," : "") + std::to_string(i);
  }
  words31 += "]";
  words32 += "]";
  // Field indexes in the messages are zero-based. 1e3 and "1" are refused like -1 and 1.5, because
  // only plain unsigned integer literals count as words.
  const std::vector<row> table = {
      {R"(["a",[1,2,3,4],5])", true, 40, ""},
      {R"(["a",[1,2,3],5])", true, 32, "VEK header length is not 40 (got 32), protocol mismatch?"},
      {"[\"a\"," + words31 + ",5]", true, 256, "VEK header length is not 40 (got 256)"},
      {"[\"a\"," + words32 + ",5]", false, 0, "Vek notify: header buffer too small for 32 fields!"},
      {R"(["a",[1,-1,3,4],5])", false, 0, "Vek notify: header field 1 is not a JSON uint!"},
      {R"(["a",[1,2,1.5,4],5])", false, 0, "Vek notify: header field 2 is not a JSON uint!"},
      {R"(["a",[1e3,2,3,4],5])", false, 0, "Vek notify: header field 0 is not a JSON uint!"},
      {R"(["a",["1",2,3,4],5])", false, 0, "Vek notify: header field 0 is not a JSON uint!"},
      {R"(["a",[1,2,3,4]])", false, 0, "Vek notify: params is not an array or too short!"},
      {R"({"job":"a"})", false, 0, "Vek notify: params is not an array or too short!"},
      {R"([7,[1,2,3,4],5])", false, 0, "Vek notify: missing required fields in params!"},
      {R"(["a",{"w":1},5])", false, 0, "Vek notify: missing required fields in params!"},
      // Bigger than 64 bits: not a header word by any reading; the line is refused.
      {R"(["a",[18446744073709551616,2,3,4],5])", false, 0, "JSON decode failed"},
  };
  for (const row& r : table) {
    // Each row gets a fresh ctx, so a stored row cannot leave a job or header_len behind for the
    // next one.
    stratum_ctx fresh("User");
    log_capture log;
    std::string line = notify_line(r.params);
    EXPECT_EQ(stratum_handle_method(&fresh, line), r.stored) << r.params;
    EXPECT_EQ(fresh.vek_job_ready, r.stored) << r.params;
    EXPECT_EQ(fresh.vek_header_len, r.header_len) << r.params;
    std::string text = log.text();
    if (*r.message) {
      EXPECT_NE(text.find(r.message), std::string::npos) << r.params << "\n" << text;
    } else {
      // For rows that expect no message, only the header-length warning is checked to be absent.
      EXPECT_EQ(text.find("VEK header length"), std::string::npos) << text;
    }
  }
  // The params element is missing altogether.
  EXPECT_FALSE(stratum_handle_method(&ctx, R"({"method":"mining.notify"})"));
}

// Both refused lines (a negative word, and 32 words) must leave the job id and every header word
// of the good job untouched.
TEST_F(HtnNotifyTest, RefusedJobLeavesThePreviousOne) {
  ASSERT_TRUE(stratum_handle_method(&ctx, notify_line(R"(["good",[1,2,3,4],9])")));
  auto before = ctx.vek_header;
  EXPECT_FALSE(stratum_handle_method(&ctx, notify_line(R"(["bad",[1,-2,3,4],9])")));
  EXPECT_FALSE(stratum_handle_method(&ctx, notify_line(R"(["bad",[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32],9])")));
  EXPECT_STREQ(ctx.vek_job_id, "good");
  EXPECT_EQ(ctx.vek_header, before);
}

// Ids are kept whole; a job whose timestamp is not a non-negative integer literal, or whose id could
// never be sent back, is refused with one warning and the previous job stays.
TEST_F(HtnNotifyTest, TimestampAndJobIdEdges) {
  const std::string longest(work_max_job_id_len, 'k');
  // An id of exactly work_max_job_id_len characters is accepted whole. A different id of the same
  // length then replaces it, so the whole id counts, not just a prefix.
  ASSERT_TRUE(stratum_handle_method(&ctx, notify_line("[\"" + longest + "\",[1,2,3,4],7]")));
  EXPECT_EQ(std::string(ctx.vek_job_id), longest);
  ASSERT_TRUE(stratum_handle_method(&ctx, notify_line("[\"" + longest.substr(1) + "x\",[1,2,3,4],8]")));
  EXPECT_EQ(std::string(ctx.vek_job_id), longest.substr(1) + "x");
  // 18446744073709551615 is 2^64 - 1, the largest timestamp a uint64 can hold. It must be stored
  // exactly.
  ASSERT_TRUE(stratum_handle_method(&ctx, notify_line(R"(["good",[1,2,3,4],18446744073709551615])")));
  EXPECT_EQ(ctx.vek_header[4], 18446744073709551615ull);
  // Refused timestamps: negative, fractional, exponent, string, null and bool. Refused ids: those
  // containing a quote, a backslash or ESC, the empty id, one a single character over the limit,
  // and a 100000-character id.
  const std::vector<std::string> refused = {
      R"(["j1",[1,2,3,4],-1])",      R"(["j2",[1,2,3,4],1.5])",  R"(["j3",[1,2,3,4],1e30])",
      R"(["j4",[1,2,3,4],"123"])",   R"(["j5",[1,2,3,4],null])", R"(["j6",[1,2,3,4],true])",
      R"(["q\"x",[1,2,3,4],1])",     R"(["b\\x",[1,2,3,4],1])",  R"(["c\u001b[2Jx",[1,2,3,4],1])",
      R"(["",[1,2,3,4],1])",         "[\"" + longest + "z\",[1,2,3,4],1]",
      "[\"" + std::string(100000, 'h') + "\",[1,2,3,4],1]",
  };
  for (const std::string& params : refused) {
    log_capture log;
    EXPECT_FALSE(stratum_handle_method(&ctx, notify_line(params))) << params.substr(0, 40);
    // Each refused line is sent twice, yet the warning must appear only once across both calls,
    // with no ESC byte and under 600 bytes of log.
    EXPECT_FALSE(stratum_handle_method(&ctx, notify_line(params))) << params.substr(0, 40);
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "Vek notify: refusing job"), 1u) << text.substr(0, 400);
    EXPECT_LT(text.size(), 600u);  // a 100 KB id is not printed whole
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_STREQ(ctx.vek_job_id, "good");
    EXPECT_EQ(ctx.vek_header[4], 18446744073709551615ull);
  }
}

// Method names match regardless of case. When a line has two method members, the first one,
// mining.ping, decides, so the line is not taken as a notify and the call returns -1.
// stratum_vek_notify takes the params array text directly.
TEST_F(HtnNotifyTest, MethodNameIgnoresCaseAndOnlyTheFirstMethodMemberCounts) {
  EXPECT_TRUE(stratum_handle_method(&ctx, R"({"method":"Mining.Notify","params":["c",[1,2,3,4],1]})"));
  EXPECT_STREQ(ctx.vek_job_id, "c");
  EXPECT_EQ(stratum_vek_notify_line(&ctx, R"({"method":"mining.ping","method":"mining.notify","params":["d",[1],1]})"),
            -1);
  EXPECT_EQ(stratum_vek_notify(&ctx, R"(["e",[1,2,3,4],2])"), true);
  EXPECT_STREQ(ctx.vek_job_id, "e");
}

class XelisNotifyTest : public testing::Test {
 protected:
  // miner_work is filled with '9' so any byte the notify does not write still reads '9'. next_diff
  // 150000 is the value the job must copy into diff and target.
  void SetUp() override {
    settings.opt_vek = false;
    modes.xel_mode = true;
    memset(ctx.miner_work, '9', sizeof(ctx.miner_work));
    ctx.next_diff = 150000;
  }
  std::string part(size_t pos, size_t len) const { return std::string(ctx.miner_work + pos, len); }
  settings_guard restore;
  stratum_ctx ctx{"User"};
};

// The timestamp hex 1a2b is right-aligned in a 16-character field with zero padding:
// 0000000000001a2b.
TEST_F(XelisNotifyTest, JobFillsHashAndRightAlignedTimestamp) {
  std::string hash(64, 'c');
  ASSERT_TRUE(stratum_handle_method(&ctx, notify_line(R"(["job1","1a2b",")" + hash + R"(","xel/v3",true])")));
  EXPECT_EQ(ctx.job.job_id, "job1");
  EXPECT_EQ(part(xel_work_hash_pos, 64), hash);
  EXPECT_EQ(part(xel_work_timestamp_pos, 16), "0000000000001a2b");
  EXPECT_EQ(part(xel_work_nonce_pos, 16), std::string(16, '9'));  // the rest is not touched
  EXPECT_EQ(ctx.job.diff, 150000);
  std::array<uint32_t, 8> expected{};
  xel_target_from_difficulty(expected.data(), 150000);
  EXPECT_EQ(ctx.job.target, expected);
}

// A bad header_work_hash (a number, or 4 characters where 64 are expected) is logged and the hash
// area keeps its '9's. The job id and timestamp are still stored, and the call returns true.
TEST_F(XelisNotifyTest, BadHashKeepsTheOldOneButTheJobStillCounts) {
  struct row {
    std::string hash_json;
    const char* message;
  };
  for (const row& r : std::vector<row>{{"12", "XELIS missing header_work_hash"},
                                       {"\"abcd\"", "XELIS header_work_hash incorrect length: 4, value: abcd"}}) {
    log_capture log;
    EXPECT_TRUE(stratum_handle_method(&ctx, notify_line(R"(["j2","ff",)" + r.hash_json + R"(,"a",false])")));
    EXPECT_NE(log.text().find(r.message), std::string::npos);
    EXPECT_EQ(part(xel_work_hash_pos, 64), std::string(64, '9'));
    EXPECT_EQ(part(xel_work_timestamp_pos, 16), "00000000000000ff");
    EXPECT_EQ(ctx.job.job_id, "j2");
  }
}

// Refused: four params, an object, a 17-character timestamp (one more than the 16-character field)
// and a non-hex timestamp. In each case job_id stays "keep".
TEST_F(XelisNotifyTest, RefusedShapes) {
  ctx.job.job_id = "keep";
  for (const std::string& params : {std::string(R"(["j","1","h","a"])"), std::string(R"({"a":1})"),
                                    std::string(R"(["j","1234567890abcdef0","h","a",true])"),
                                    std::string(R"(["j","zz","h","a",true])")}) {
    EXPECT_FALSE(stratum_handle_method(&ctx, notify_line(params))) << params;
    EXPECT_EQ(ctx.job.job_id, "keep") << params;
  }
}

class GenericNotifyTest : public testing::Test {
 protected:
  // The generic dialect with pepepow_mode: a 2-byte extranonce1 (aa bb) and a 4-byte extranonce2.
  void SetUp() override {
    settings.opt_vek = false;
    modes.xel_mode = false;
    settings.pepepow_mode = true;
    ctx.xnonce1 = {0xaa, 0xbb};
    ctx.xnonce1_size = 2;
    ctx.xnonce2_size = 4;
    ctx.next_diff = 0.5;
  }
  // Builds the nine notify params: job id, a zero prevhash, coinb1 0102, coinb2 0304, the
  // branches, version, nbits, ntime and the clean flag.
  static std::string params(const std::string& job, const std::string& branches = "[\"" + std::string(64, '1') + "\"]",
                            const std::string& version = "20000000") {
    return "[\"" + job + "\",\"" + std::string(64, '0') + "\",\"0102\",\"0304\"," + branches + ",\"" + version +
           "\",\"1d00ffff\",\"5f5e1000\",true]";
  }
  settings_guard restore;
  stratum_ctx ctx{"User"};
};

// The coinbase is coinb1, then xnonce1, then four zero extranonce2 bytes, then coinb2, which is 2
// + 2 + 4 + 2 = 10 bytes. xnonce2_offset is 4 (2 + 2). The branch of '1' digits starts with the
// byte 0x11, and the version, nbits and ntime bytes keep their hex order.
TEST_F(GenericNotifyTest, CoinbaseLayoutAndFields) {
  ASSERT_TRUE(stratum_handle_method(&ctx, notify_line(params("j1"))));
  const stratum_job& job = ctx.job;
  EXPECT_EQ(job.coinbase, (std::vector<uint8_t>{0x01, 0x02, 0xaa, 0xbb, 0, 0, 0, 0, 0x03, 0x04}));
  EXPECT_EQ(job.coinbase_size, 10u);
  EXPECT_EQ(job.xnonce2_offset, 4u);
  ASSERT_EQ(job.merkle_count, 1);
  EXPECT_EQ(job.merkle[0][0], 0x11);
  EXPECT_EQ(job.version, (std::array<uint8_t, 4>{0x20, 0, 0, 0}));
  EXPECT_EQ(job.nbits, (std::array<uint8_t, 4>{0x1d, 0, 0xff, 0xff}));
  EXPECT_EQ(job.ntime, (std::array<uint8_t, 4>{0x5f, 0x5e, 0x10, 0x00}));
  EXPECT_TRUE(job.clean);
  EXPECT_EQ(job.diff, 0.5);
  std::array<uint32_t, 8> expected{};
  difficulty_to_target_words(expected.data(), 0.5);
  EXPECT_EQ(job.target, expected);
}

// The extranonce2 counter survives a repeated job id but is zeroed when the id changes.
TEST_F(GenericNotifyTest, ExtranonceTwoContinuesOnlyForTheSameJob) {
  ASSERT_TRUE(stratum_handle_method(&ctx, notify_line(params("j1"))));
  ctx.job.xnonce2()[0] = 0x42;  // the work builder counted up
  ASSERT_TRUE(stratum_handle_method(&ctx, notify_line(params("j1"))));
  EXPECT_EQ(ctx.job.xnonce2()[0], 0x42);
  ASSERT_TRUE(stratum_handle_method(&ctx, notify_line(params("j2"))));
  EXPECT_EQ(ctx.job.xnonce2()[0], 0);
}

TEST_F(GenericNotifyTest, RefusedShapesStoreNothing) {
  ASSERT_TRUE(stratum_handle_method(&ctx, notify_line(params("keep"))));
  struct row {
    std::string params;
    const char* message;
  };
  // Branches not given as an array, and a params array with one element, log nothing in
  // particular. A 2-character, non-hex or numeric branch is reported as an invalid Merkle branch.
  // A 7-character or non-hex version, or a numeric job id, is reported as invalid parameters.
  const std::vector<row> table = {
      {params("j", "\"notarray\""), ""},
      {params("j", "[\"12\"]"), "Stratum notify: invalid Merkle branch"},
      {params("j", "[" + std::string("\"") + std::string(64, 'g') + "\"]"), "Stratum notify: invalid Merkle branch"},
      {params("j", "[5]"), "Stratum notify: invalid Merkle branch"},
      {params("j", "[]", "2000000"), "Stratum notify: invalid parameters"},
      {params("j", "[]", "2000000x"), "Stratum notify: invalid parameters"},
      {R"([5,"00","01","02",[],"20000000","1d00ffff","5f5e1000"])", "Stratum notify: invalid parameters"},
      {R"(["j"])", ""},
  };
  for (const row& r : table) {
    log_capture log;
    EXPECT_FALSE(stratum_handle_method(&ctx, notify_line(r.params))) << r.params;
    if (*r.message) {
      EXPECT_NE(log.text().find(r.message), std::string::npos) << r.params;
    }
    // A refused notify must keep the whole previous job, including its 10-byte coinbase.
    EXPECT_EQ(ctx.job.job_id, "keep") << r.params;
    EXPECT_EQ(ctx.job.coinbase_size, 10u);
  }
}

TEST(BlockHeight, FromCoinbase) {
  struct row {
    std::vector<uint8_t> tail;  // bytes from offset 32 on
    int height;
  };
  // Each tail is placed after a 32-byte zero prefix. In the rows, the height is read as a
  // little-endian push after the 0xff bytes and one more byte. In the first row, length 03 and
  // then 40 42 0f give 0x0f4240, which is 1000000.
  const std::vector<row> table = {
      {{0x01, 0xff, 0xff, 0xff, 0xff, 0x20, 0x03, 0x40, 0x42, 0x0f}, 0x0f4240},       // 3-byte push
      {{0xff, 0xff, 0x10, 0x02, 0x34, 0x12}, 0x1234},                                 // 2-byte push
      {{0xff, 0xff, 0x10, 0x04, 0x01, 0x02, 0x03, 0x04}, 0x04030201},                 // 4-byte push
      {{0x00, 0xff, 0x10, 0x03, 0x01, 0x02, 0x03}, 0},                                // one 0xff only
      {{0x00, 0x01, 0x02}, 0},                                                        // no 0xff at all
      {{0xff, 0xff, 0x10}, 0},                                                        // cut short
  };
  for (const row& r : table) {
    std::vector<uint8_t> coinbase(32 + r.tail.size(), 0x00);
    for (size_t i = 0; i < r.tail.size(); i++) coinbase[32 + i] = r.tail[i];
    EXPECT_EQ(get_block_height(coinbase.data(), coinbase.size()), r.height);
  }
  // A 10-byte coinbase, shorter than the 32-byte prefix, gives 0 even though every byte is 0xff.
  std::vector<uint8_t> tiny(10, 0xff);
  EXPECT_EQ(get_block_height(tiny.data(), tiny.size()), 0);
}

}  // namespace
