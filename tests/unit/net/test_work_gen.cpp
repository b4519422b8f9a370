// Work builder: the HTN, bitcoin-style and XELIS paths, the recent-job ring and the nonce source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "algo/pepew.h"
#include "algo/targets.h"
#include "core/runtime.h"
#include "net/gen_work.h"
#include "net/stratum_ctx.h"
#include "net/submit_dedup.h"
#include "net/transport.h"
#include "net/user_stratum.h"
#include "net/work.h"
#include "net/work_ring.h"
#include "net_test_support.h"

namespace {

// Puts an HTN job into the user connection the way the notify handler does.
void store_htn_job(stratum_ctx& ctx, const char* id, size_t header_len, uint8_t fill = 0x11) {
  // The job fields are written under work_lock and vek_job_ready is set at the same time, so a
  // builder never sees a half-written job.
  mutex_lock guard(ctx.work_lock);
  ctx.vek_job_ready = true;
  // snprintf cuts the id to fit vek_job_id and always ends it with a NUL.
  snprintf(ctx.vek_job_id, sizeof ctx.vek_job_id, "%s", id);
  ctx.vek_header_len = header_len;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(ctx.vek_header.data());
  // Each header byte is fill + i, wrapping modulo 256, so byte positions differ and a wrong copy
  // offset shows up in comparisons.
  for (size_t i = 0; i < sizeof ctx.vek_header; i++) bytes[i] = static_cast<uint8_t>(fill + i);
  // Target bytes 0..31 make any byte reversal visible in target_be and target_le.
  for (int i = 0; i < 32; i++) ctx.vek_target[i] = static_cast<uint8_t>(i);
  // The share difficulty becomes both the work's targetdiff and net_diff.
  ctx.sharediff = 0.25;
}

// Fixture for the HTN (opt_vek) path: PEPEPOW and XELIS modes off, stale limit 10, an empty user
// job ring and no fee window. TearDown resets the global stratum connection and empties the ring
// again.
class WorkGen : public testing::Test {
 protected:
  void SetUp() override {
    settings.opt_vek = true;
    settings.pepepow_mode = false;
    modes.xel_mode = false;
    settings.user = "hoosattest:qwallet.rig1";
    settings.stale_limit = 10;
    recent_jobs_clear(user_recent_jobs);
    fee_window_active = 0;
  }
  void TearDown() override {
    stratum_reset(&stratum);
    recent_jobs_clear(user_recent_jobs);
  }
  net_test::settings_guard restore;
};

// A 40-byte header is copied unchanged. target_le is target_be reversed (byte i equals 31 − i),
// and target equals target_be. The worker comes from settings.user, and the job id is recorded in
// the ring.
TEST_F(WorkGen, HtnForty_byte_header_is_pre_pow_hash_and_timestamp) {
  store_htn_job(stratum, "17", 40);
  work w;
  ASSERT_TRUE(stratum_gen_work(&stratum, w));
  EXPECT_EQ(w.vek_job_id, "17");
  EXPECT_EQ(w.vek_header_len, 40u);
  EXPECT_EQ(0, memcmp(w.header.data(), stratum.vek_header.data(), 40));
  EXPECT_EQ(w.header[40], 0);  // nothing beyond the header in use
  for (int i = 0; i < 32; i++) {
    EXPECT_EQ(w.target_be[i], i);
    EXPECT_EQ(w.target_le[i], 31 - i);
  }
  EXPECT_EQ(0, memcmp(w.target.data(), w.target_be.data(), 32));
  EXPECT_EQ(w.worker, "hoosattest:qwallet.rig1");
  EXPECT_DOUBLE_EQ(w.targetdiff, 0.25);
  EXPECT_DOUBLE_EQ(net_diff.load(), 0.25);
  EXPECT_EQ(w.is_devfee, 0);
  EXPECT_TRUE(recent_jobs_contains(user_recent_jobs, "17"));
}

// Two builds from one job differ only in what is sampled at build time: the fee flag follows
// fee_window_active, and each build draws its own nonce_base.
TEST_F(WorkGen, HtnWorkCarriesFeeFlagAndFreshStartNonce) {
  store_htn_job(stratum, "5", 40);
  work a, b;
  ASSERT_TRUE(stratum_gen_work(&stratum, a));
  fee_window_active = 1;
  ASSERT_TRUE(stratum_gen_work(&stratum, b));
  fee_window_active = 0;
  EXPECT_EQ(a.is_devfee, 0);
  EXPECT_EQ(b.is_devfee, 1);
  EXPECT_NE(a.nonce_base, b.nonce_base);
}

// Lengths 32, 264 and 0 fall outside 40..256 and are refused. The 0x55 fill makes the rejected
// header differ, so any partial copy into w would break the header comparison.
TEST_F(WorkGen, HtnRefusesBadHeaderLengthAndKeepsLastGoodWork) {
  store_htn_job(stratum, "1", 40);
  work w;
  ASSERT_TRUE(stratum_gen_work(&stratum, w));
  const auto header = w.header;
  for (size_t bad : {size_t{32}, size_t{264}, size_t{0}}) {
    store_htn_job(stratum, "2", bad, 0x55);
    net_test::log_capture log;
    EXPECT_FALSE(stratum_gen_work(&stratum, w));
    EXPECT_NE(log.text().find("HOOHASH: Invalid vek_header_len " + std::to_string(bad) +
                              ", expected >= 40 and <= 256"),
              std::string::npos);
    EXPECT_EQ(w.vek_job_id, "1");
    EXPECT_EQ(w.header, header);
  }
}

// No job was stored in this test, so the build is deferred with a log message and w keeps its old
// id.
TEST_F(WorkGen, HtnJobNotReadyLeavesWorkUnchanged) {
  work w;
  w.vek_job_id = "old";
  net_test::log_capture log;
  EXPECT_FALSE(stratum_gen_work(&stratum, w));
  EXPECT_NE(log.text().find("HOOHASH: dropping or deferring job, subscribe not complete"), std::string::npos);
  EXPECT_EQ(w.vek_job_id, "old");
}

// The ring keeps stale_limit ids, at least 1 and at most 64. For example, with {3, 4, 3}, four ids
// are recorded, three are found, and job0 is evicted. With {10, 4, 4}, all four stay.
TEST_F(WorkGen, RingWindowFollowsStaleLimit) {
  struct row {
    int stale_limit;
    int jobs;
    int expected_window;
  } rows[] = {{3, 4, 3}, {0, 3, 1}, {100, 70, 64}, {10, 4, 4}};
  for (const row& r : rows) {
    settings.stale_limit = r.stale_limit;
    recent_jobs_clear(user_recent_jobs);
    for (int i = 0; i < r.jobs; i++) recent_jobs_record(user_recent_jobs, "job" + std::to_string(i));
    int found = 0;
    for (int i = 0; i < r.jobs; i++) found += recent_jobs_contains(user_recent_jobs, "job" + std::to_string(i));
    EXPECT_EQ(found, std::min(r.expected_window, r.jobs)) << "stale limit " << r.stale_limit;
    // The newest ids are the ones kept.
    EXPECT_TRUE(recent_jobs_contains(user_recent_jobs, "job" + std::to_string(r.jobs - 1)));
    // Eviction of the oldest id is checked only when more ids were recorded than the window holds.
    if (r.jobs > r.expected_window) {
      EXPECT_FALSE(recent_jobs_contains(user_recent_jobs, "job0"));
    }
  }
}

// With a window of 2, if B's second build took another slot, A would be evicted. Both ids being
// present shows a repeated id is recorded once.
TEST_F(WorkGen, RingCountsOneJobOnceWhenBuiltTwice) {
  settings.stale_limit = 2;
  store_htn_job(stratum, "A", 40);
  work w;
  stratum_gen_work(&stratum, w);
  store_htn_job(stratum, "B", 40);
  stratum_gen_work(&stratum, w);
  stratum_gen_work(&stratum, w);  // the same job for a second record (user copy and current work)
  EXPECT_TRUE(recent_jobs_contains(user_recent_jobs, "A"));
  EXPECT_TRUE(recent_jobs_contains(user_recent_jobs, "B"));
}

// Two jobs whose ids share their first 32 characters are two jobs.
TEST_F(WorkGen, RingKeepsWholeJobIds) {
  // Ids are compared in full: a 32-character prefix of a 40-character id does not match it. An id
  // of the maximum length work_max_job_id_len is kept whole, and an empty id matches nothing.
  const std::string long_id(40, 'x');
  recent_jobs_record(user_recent_jobs, long_id);
  EXPECT_FALSE(recent_jobs_contains(user_recent_jobs, std::string(32, 'x')));
  EXPECT_TRUE(recent_jobs_contains(user_recent_jobs, long_id));
  const std::string longest(work_max_job_id_len, 'y');
  recent_jobs_record(user_recent_jobs, longest);
  EXPECT_TRUE(recent_jobs_contains(user_recent_jobs, longest));
  EXPECT_FALSE(recent_jobs_contains(user_recent_jobs, longest.substr(1)));
  EXPECT_FALSE(recent_jobs_contains(user_recent_jobs, ""));
}

// After the hooks are registered, resetting the user connection clears the user job ring and the
// user submitted-id set. The devfee ring survives, including a reset of a context labelled
// "Primary-Probe". The devfee ring and the submitted ids are cleaned up by hand at the end because
// TearDown clears only the user ring.
TEST_F(WorkGen, SessionResetForgetsJobIdsAndSubmittedIds) {
  work_register_session_hooks();
  recent_jobs_record(user_recent_jobs, "1");
  ASSERT_TRUE(submitted_ids_add(user_submitted_ids, "1"));
  recent_jobs_record(devfee_recent_jobs, "9");
  stratum_reset(&stratum);
  EXPECT_FALSE(recent_jobs_contains(user_recent_jobs, "1"));
  EXPECT_TRUE(submitted_ids_add(user_submitted_ids, "1"));  // a new session's job 1 is new
  EXPECT_TRUE(recent_jobs_contains(devfee_recent_jobs, "9"));  // the other connection keeps its own
  stratum_ctx probe("Primary-Probe");
  stratum_reset(&probe);
  EXPECT_TRUE(recent_jobs_contains(devfee_recent_jobs, "9"));
  recent_jobs_clear(devfee_recent_jobs);
  submitted_ids_clear(user_submitted_ids);
}

TEST(WorkNetworkDifficulty, FromNbits) {
  // nbits holds an exponent byte and a 24-bit mantissa. 0x1d00ffff is the difficulty-1 target, so
  // it gives exactly 1.0.
  EXPECT_DOUBLE_EQ(network_difficulty_from_nbits(0x1d00ffff), 1.0);
  EXPECT_NEAR(network_difficulty_from_nbits(0x1b0404cb), 16307.42, 0.01);
  EXPECT_NEAR(network_difficulty_from_nbits(0x1e0ffff0), 1.0 / 4096 * 1.0000153, 1e-6);
  // A zero mantissa would mean dividing by zero, so the function returns 0.0 instead.
  EXPECT_EQ(network_difficulty_from_nbits(0x1d000000), 0.0);  // no mantissa: unknown, not infinite
}

// Byte 0 is least significant. For example, {0xff, 0x00} carries to {0x00, 0x01}, all-0xff wraps
// to zero, and {0xfe, 0xff, 0x07} changes only its first byte.
TEST(WorkExtranonce2, IncrementIsLittleEndianWithCarry) {
  struct row {
    std::vector<uint8_t> before, after;
  } rows[] = {{{0x00, 0x00}, {0x01, 0x00}},
              {{0xff, 0x00}, {0x00, 0x01}},
              {{0xff, 0xff}, {0x00, 0x00}},
              {{0xfe, 0xff, 0x07}, {0xff, 0xff, 0x07}}};
  for (auto& r : rows) {
    extranonce2_increment(r.before.data(), r.before.size());
    EXPECT_EQ(r.before, r.after);
  }
}

// Fixture for the bitcoin-style path in PEPEPOW mode: a 5-byte coinbase, no merkle branches, a
// 32-byte prevhash of 0..31, and fixed version, nbits and ntime. The job and the extranonce2 size
// are set under work_lock.
class GenericWork : public testing::Test {
 protected:
  void SetUp() override {
    settings.opt_vek = false;
    modes.xel_mode = false;
    settings.pepepow_mode = true;
    settings.diff_factor = 1.0;
    settings.show_diff = true;
    mutex_lock guard(stratum.work_lock);
    stratum_job& job = stratum.job;
    job.job_id = "b7";
    for (int i = 0; i < 32; i++) job.prevhash[i] = static_cast<uint8_t>(i);
    job.coinbase = {0xaa, 0xbb, 0xff, 0xff, 0xcc};
    job.coinbase_size = job.coinbase.size();
    // The extranonce2 slot is coinbase bytes 2..3, which start as 0xff 0xff.
    job.xnonce2_offset = 2;
    stratum.xnonce2_size = 2;
    job.merkle = {};
    job.version = {0x20, 0x00, 0x00, 0x01};
    job.nbits = {0x1d, 0x00, 0xff, 0xff};
    job.ntime = {0x65, 0x43, 0x21, 0x0f};
    job.diff = 65536;
    difficulty_to_target_words(job.target.data(), job.diff);
  }
  void TearDown() override { stratum_reset(&stratum); }
  net_test::settings_guard restore;
};

// Each build uses the current extranonce2 and increments it, so the second build sees 0xff 0xff
// wrapped to 0x00 0x00. Words 1..8 hold prevhash with each 4-byte group swapped, so bytes 00 01 02
// 03 read as 0x00010203. Words 9..16 hold the merkle root. Word 20 starts the SHA-256 padding, and
// word 31 holds the 80-byte header length in bits: 640.
TEST_F(GenericWork, HeaderWordsTargetAndExtranonce2Roll) {
  work a, b;
  ASSERT_TRUE(stratum_gen_work(&stratum, a));
  ASSERT_TRUE(stratum_gen_work(&stratum, b));
  EXPECT_EQ(a.xnonce2, (std::vector<uint8_t>{0xff, 0xff}));
  EXPECT_EQ(b.xnonce2, (std::vector<uint8_t>{0x00, 0x00}));  // rolled over after one use
  EXPECT_EQ(a.job_id, "b7");
  EXPECT_EQ(a.data[0], 0x20000001u);  // version byte-swapped: the number as sent
  EXPECT_EQ(a.data[1], 0x00010203u);  // prevhash groups byte-swapped
  EXPECT_EQ(a.data[17], 0x6543210fu);  // ntime as a number (PEPEPOW)
  EXPECT_EQ(a.data[18], 0x1d00ffffu);
  EXPECT_EQ(a.data[20], 0x80000000u);
  EXPECT_EQ(a.data[31], 640u);
  // Merkle root without branches: the coinbase's double SHA-256, bytes unchanged in PEPEPOW mode.
  uint8_t root[32];
  const uint8_t coinbase[] = {0xaa, 0xbb, 0xff, 0xff, 0xcc};
  // The local coinbase matches the first build's bytes, including 0xff 0xff. The second build's
  // wrapped 0x00 0x00 gives a different root.
  sha256d(coinbase, sizeof coinbase, root);
  EXPECT_EQ(0, memcmp(&a.data[9], root, 32));
  EXPECT_NE(0, memcmp(&b.data[9], root, 32));  // the next extranonce2 gives another root
  uint32_t diff1[8];
  difficulty_to_target_words(diff1, 1.0);
  // Although job.diff is 65536, the expected share target is the difficulty-1 target, with
  // targetdiff 1.0.
  EXPECT_EQ(0, memcmp(a.target.data(), diff1, 32));
  EXPECT_DOUBLE_EQ(a.targetdiff, 1.0);
  EXPECT_DOUBLE_EQ(net_diff.load(), 1.0);
}

// Without PEPEPOW, ntime is stored in the byte order it was sent, copied with memcpy, rather than
// read as a number. Word 19 is zero.
TEST_F(GenericWork, NonPepepowKeepsSentByteOrderAndSwapsRoot) {
  settings.pepepow_mode = false;
  work w;
  ASSERT_TRUE(stratum_gen_work(&stratum, w));
  uint32_t ntime_as_sent;
  memcpy(&ntime_as_sent, stratum.job.ntime.data(), 4);
  EXPECT_EQ(w.data[17], ntime_as_sent);
  EXPECT_EQ(w.data[19], 0u);
  EXPECT_DOUBLE_EQ(net_diff.load(), 1.0);  // same network difficulty in either byte order
}

// Clearing job_id under the lock leaves the job without an id, so the build is refused and w keeps
// "keep".
TEST_F(GenericWork, NoJobIdLeavesWorkUnchanged) {
  {
    mutex_lock guard(stratum.work_lock);
    stratum.job.job_id.clear();
  }
  work w;
  w.job_id = "keep";
  net_test::log_capture log;
  EXPECT_FALSE(stratum_gen_work(&stratum, w));
  EXPECT_NE(log.text().find("stratum_gen_work called with no job_id yet"), std::string::npos);
  EXPECT_EQ(w.job_id, "keep");
}

// The hex text decodes into 112 bytes: a 32-byte work hash, an 8-byte timestamp at 32..39 (byte 35
// is 0x8f), an 8-byte nonce at 40..47, a 32-byte extra nonce at 48..79 and a 32-byte public key at
// 80..111. There is no fixture, so the test restores its settings through its own guard and resets
// stratum itself.
TEST(XelisWork, MiningBufferLayout) {
  net_test::settings_guard restore;
  settings.opt_vek = false;
  settings.pepepow_mode = false;
  modes.xel_mode = true;
  std::string text;
  for (int i = 0; i < 32; i++) text += "a1";                    // header work hash
  text += "0000018f00000001";                                   // timestamp
  text += "0000000000000000";                                   // nonce
  for (int i = 0; i < 32; i++) text += "e2";                    // extra nonce
  for (int i = 0; i < 32; i++) text += "f3";                    // public key
  {
    mutex_lock guard(stratum.work_lock);
    memcpy(stratum.miner_work, text.data(), xel_miner_work_chars);
    stratum.xelis_ready = true;
    stratum.job.job_id = "x1";
    stratum.job.diff = 1000;
  }
  work w;
  ASSERT_TRUE(stratum_gen_work(&stratum, w));
  EXPECT_EQ(w.xel_buffer_len, 112u);
  EXPECT_EQ(w.xel_nonce_offset, 40u);
  EXPECT_EQ(w.xel_buffer[0], 0xa1);
  EXPECT_EQ(w.xel_buffer[35], 0x8f);
  for (int i = 40; i < 48; i++) EXPECT_EQ(w.xel_buffer[i], 0);
  EXPECT_EQ(w.xel_buffer[48], 0xe2);
  EXPECT_EQ(w.xel_buffer[111], 0xf3);
  EXPECT_EQ(w.job_id, "x1");
  EXPECT_DOUBLE_EQ(w.targetdiff, 1000);
  stratum_reset(&stratum);
}

// Three draws in a row must all differ from their neighbours, and the shared nonce_rng state must
// be nonzero after drawing.
TEST(WorkNonceSource, DrawsDifferentValues) {
  const uint64_t a = nonce_rng_next(), b = nonce_rng_next(), c = nonce_rng_next();
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(nonce_rng.load(), 0u);
}

// Copying a work duplicates its string and vector, so editing b leaves a unchanged.
// work_free_owned then empties b's job_id and xnonce2.
TEST(WorkRecord, CopiesAreIndependent) {
  work a;
  a.job_id = "j";
  a.xnonce2 = {1, 2};
  work b = a;
  b.job_id += "x";
  b.xnonce2[0] = 9;
  EXPECT_EQ(a.job_id, "j");
  EXPECT_EQ(a.xnonce2[0], 1);
  work_free_owned(b);
  EXPECT_TRUE(b.job_id.empty());
  EXPECT_TRUE(b.xnonce2.empty());
}

}  // namespace
