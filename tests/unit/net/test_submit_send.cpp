// submit_upstream_work and the reply handler against a loopback peer: what is sent, refused, counted.
#include <gtest/gtest.h>

#include <cstring>

#include "core/runtime.h"
#include "fee/fee_window.h"
#include "net/failover.h"
#include "net/gen_work.h"
#include "net/share_result.h"
#include "net/stratum_ctx.h"
#include "net/submit_dedup.h"
#include "net/transport.h"
#include "net/work.h"
#include "net/work_ring.h"
#include "net_test_support.h"

namespace {

work htn_solution(const char* job, uint64_t nonce) {
  work w;
  w.vek_job_id = job;
  w.worker = "hoosattest:qw";
  w.nonce = nonce;
  for (int i = 0; i < 32; i++) w.pow_hash[i] = static_cast<uint8_t>(i);
  // Copying the live serial makes the share count as built in this session, so it is not dropped
  // as left over from an ended one.
  w.session_serial = stratum.session_serial.load();  // built in the current session
  return w;
}

class SubmitSend : public testing::Test {
 protected:
  // Each test uses Hoosat-style submits with fee switching on, which enables the stale-job check.
  // Duplicates are refused and ten recent ids are kept. Both lists start empty, and a fresh
  // connection to the loopback peer is accepted before each test.
  void SetUp() override {
    settings.opt_vek = true;
    settings.pepepow_mode = false;
    modes.xel_mode = false;
    settings.fee_switch_mode = true;
    settings.allow_double_solve = false;
    settings.stale_limit = 10;
    settings.user = "hoosattest:qw";
    fee_window_active = 0;
    recent_jobs_clear(user_recent_jobs);
    submitted_ids_clear(user_submitted_ids);
    ASSERT_TRUE(stratum_connect(&stratum, peer.url()));
    ASSERT_TRUE(peer.accept_client());
  }
  // Disconnecting and clearing the shared lists keeps global state from reaching later tests.
  void TearDown() override {
    stratum_disconnect(&stratum);
    recent_jobs_clear(user_recent_jobs);
    submitted_ids_clear(user_submitted_ids);
    fee_window_active = 0;
  }
  net_test::settings_guard restore;
  net_test::loopback_peer peer;
};

// Several shares per job are real work (pools accept them); only the same (job, nonce) twice is a
// duplicate, refused and counted unless --allow-double-solve.
TEST_F(SubmitSend, OnlyARepeatedJobAndNonceIsADuplicate) {
  // Job 7 must be among the recent jobs, or the share would be refused as stale.
  recent_jobs_record(user_recent_jobs, "7");
  work w = htn_solution("7", 0xabcdef);
  ASSERT_TRUE(submit_upstream_work(nullptr, w));
  auto line = peer.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"hoosattest:qw\",\"7\",\"0000000000abcdef\","
            "\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\"]}");
  // sharediff is set while sending. pow_hash bytes 24 to 31 are 0x18 to 0x1f, which read
  // little-endian as 0x1f1e1d1c1b1a1918.
  EXPECT_DOUBLE_EQ(w.sharediff, 4294901760.0 / 0x1f1e1d1c1b1a1918ull);
  work other = htn_solution("7", 0x1234);
  ASSERT_TRUE(submit_upstream_work(nullptr, other));
  line = peer.read_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"0000000000001234\""), std::string::npos);

  const uint64_t refused_before = duplicate_shares_refused.load();
  net_test::log_capture log;
  work again = htn_solution("7", 0xabcdef);
  // A refused duplicate still returns true; only the log, the counter and the silent peer show the
  // refusal.
  EXPECT_TRUE(submit_upstream_work(nullptr, again));
  EXPECT_NE(log.text().find("Not submitting duplicate share for job 7 (already submitted)"), std::string::npos);
  // The test waits 200 ms for a line that must not arrive.
  EXPECT_FALSE(peer.read_line(std::chrono::milliseconds(200)));
  EXPECT_EQ(duplicate_shares_refused.load() - refused_before, 1u);
}

TEST_F(SubmitSend, AllowDoubleSolveSendsEveryShare) {
  settings.allow_double_solve = true;
  recent_jobs_record(user_recent_jobs, "8");
  for (int round = 0; round < 2; round++) {
    // The same job and nonce are used in both rounds, and both are sent.
    work w = htn_solution("8", 2);
    ASSERT_TRUE(submit_upstream_work(nullptr, w));
    auto line = peer.read_line();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\"0000000000000002\""), std::string::npos);
  }
}

TEST_F(SubmitSend, StaleAndMisroutedSharesAreRefusedWithAMessage) {
  // With stale_limit 2, only jobs 2 and 3 of the three recorded count as recent, so job 1 and the
  // empty id are stale. Job 3 passes that check but is dropped when its kind does not match the
  // window: fee work outside the fee window, user work inside it.
  settings.stale_limit = 2;
  for (const char* id : {"1", "2", "3"}) recent_jobs_record(user_recent_jobs, id);
  struct row {
    const char* job;
    int is_devfee;
    bool window;
    const char* message;
  } rows[] = {
      {"1", 0, false, "Not submitting stale share: job 1 not in recent 2 IDs for this pool"},
      {"", 0, false, "Not submitting stale share: job  not in recent 2 IDs for this pool"},
      {"3", 1, false, "Stale work after pool switch, dropping share work has type DEVFEE."},
      {"3", 0, true, "Stale work after pool switch, dropping share work has type USER."},
  };
  for (const row& r : rows) {
    fee_window_active = r.window ? 1 : 0;
    work w = htn_solution(r.job, 5);
    w.is_devfee = r.is_devfee;
    net_test::log_capture log;
    EXPECT_TRUE(submit_upstream_work(nullptr, w));
    EXPECT_NE(log.text().find(r.message), std::string::npos) << r.message;
  }
  fee_window_active = 0;
  // No row may reach the peer.
  EXPECT_FALSE(peer.read_line(std::chrono::milliseconds(200)));
}

TEST_F(SubmitSend, NonceModeSkipsTheStaleTest) {
  // Without fee switching the recent-job list is not consulted, so an unknown job is still sent.
  settings.fee_switch_mode = false;
  work w = htn_solution("never-seen", 9);
  ASSERT_TRUE(submit_upstream_work(nullptr, w));
  EXPECT_TRUE(peer.read_line());
}

// A share whose send failed is retried (never taken for its own duplicate), but once its session
// has ended it is dropped rather than sent on the next session, whose job ids mean other jobs.
TEST_F(SubmitSend, FailedSendIsRetriedAndAnEndedSessionsShareIsDropped) {
  recent_jobs_record(user_recent_jobs, "7");
  work w = htn_solution("7", 1);
  {
    mutex_lock guard(stratum.sock_lock);
    // Resetting the transport under sock_lock makes the next send fail while stratum's session
    // fields remain.
    stratum.curl.reset();  // the socket goes away under the sender, the session stays
  }
  {
    net_test::log_capture log;
    EXPECT_FALSE(submit_upstream_work(nullptr, w));
    EXPECT_NE(log.text().find("submit_upstream_work stratum_send_line failed (Hoohash)"), std::string::npos);
  }
  // A failed send leaves no verdict awaited.
  EXPECT_EQ(stratum.awaiting_verdicts.load(), 0);
  ASSERT_TRUE(stratum_connect(&stratum, peer.url()));
  ASSERT_TRUE(peer.accept_client());
  // The same work goes out now, so the failed attempt was not recorded as submitted.
  EXPECT_TRUE(submit_upstream_work(nullptr, w));  // the retry is sent
  auto line = peer.read_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"0000000000000001\""), std::string::npos);
  EXPECT_EQ(stratum.awaiting_verdicts.load(), 1);

  // old is built while this session is live, so it carries this session's serial.
  work old = htn_solution("7", 2);
  {
    // The session ends with that submit unanswered; the next one numbers its jobs afresh.
    net_test::log_capture lost;
    // Disconnecting reports the unanswered submit and resets the awaited count.
    stratum_disconnect(&stratum);
    EXPECT_NE(lost.text().find("1 share(s) sent on the lost connection got no verdict"), std::string::npos)
        << lost.text();
    EXPECT_EQ(stratum.awaiting_verdicts.load(), 0);
  }
  ASSERT_TRUE(stratum_connect(&stratum, peer.url()));
  ASSERT_TRUE(peer.accept_client());
  // Job 7 is recorded again in the new session, so the stale check passes and only the ended
  // session causes the drop.
  recent_jobs_record(user_recent_jobs, "7");
  net_test::log_capture log;
  EXPECT_TRUE(submit_upstream_work(nullptr, old));
  EXPECT_NE(log.text().find("Not submitting share for job 7: its pool session has ended"), std::string::npos);
  EXPECT_FALSE(peer.read_line(std::chrono::milliseconds(200)));
  EXPECT_EQ(stratum.awaiting_verdicts.load(), 0);
}

class ReplyHandling : public testing::Test {
 protected:
  // Two rejects in a row are tolerated, and one backup URL and a primary are configured. The flip
  // state, the reject run and the awaited verdicts all start at zero.
  void SetUp() override {
    settings.opt_vek = true;
    settings.pepepow_mode = false;
    modes.xel_mode = false;
    settings.fee_switch_mode = true;
    settings.rejects_to_flip = 2;
    settings.backup_urls = {"stratum+tcp://127.0.0.1:1"};
    settings.primary_url = "stratum+tcp://127.0.0.1:2";
    pool_url_set(settings.primary_url);
    backup_active = false;
    backup_index = 0;
    last_flip_time = 0;
    consecutive_rejects = 0;
    stratum.awaiting_verdicts = 0;
  }
  void TearDown() override {
    stratum.awaiting_verdicts = 0;
    backup_active = false;
    reconnect_requested = false;
    last_flip_time = 0;
    consecutive_rejects = 0;
  }
  net_test::settings_guard restore;
};

TEST_F(ReplyHandling, RejectsInARowFlipAndAcceptResetsTheCount) {
  const char* reject = "{\"id\":4,\"result\":null,\"error\":[23,\"Invalid difficulty\",null]}";
  const char* accept = "{\"id\":4,\"result\":true,\"error\":null}";
  const uint32_t rejected_before = rejected_count.load();
  const uint32_t accepted_before = accepted_count.load();
  stratum.awaiting_verdicts = 6;  // six submits went out
  {
    net_test::log_capture log;
    // The sequence is two rejects, an accept, then two rejects. The run never exceeds
    // rejects_to_flip of 2, so there is no flip yet.
    stratum_handle_response(&stratum, reject);
    stratum_handle_response(&stratum, reject);
    stratum_handle_response(&stratum, accept);  // resets the run
    stratum_handle_response(&stratum, reject);
    stratum_handle_response(&stratum, reject);
    const std::string text = log.text();
    EXPECT_NE(text.find("reject reason: Invalid difficulty"), std::string::npos);
    EXPECT_EQ(text.find("Flipped stratum URL"), std::string::npos);
  }
  // All five verdicts were awaited, so four rejects and one accept are counted.
  EXPECT_EQ(rejected_count.load() - rejected_before, 4u);
  EXPECT_EQ(accepted_count.load() - accepted_before, 1u);
  net_test::log_capture log;
  // The third reject in a row exceeds the limit. The URL turns to the single backup, a reconnect
  // is requested and the pool URL now reads the backup.
  stratum_handle_response(&stratum, reject);  // third in a row
  EXPECT_NE(log.text().find("Flipped stratum URL to stratum+tcp://127.0.0.1:1 (submission errors) [backup 1/1]"),
            std::string::npos);
  EXPECT_TRUE(reconnect_requested.load());
  EXPECT_EQ(pool_url_get(), "stratum+tcp://127.0.0.1:1");
}

TEST_F(ReplyHandling, BadProofOfWorkNeverFlipsAndOddRepliesChangeNothing) {
  const uint32_t rejected_before = rejected_count.load();
  const uint32_t accepted_before = accepted_count.load();
  stratum.awaiting_verdicts = 4;
  net_test::log_capture log;
  // Four bad proof-of-work rejects are counted as rejected, but they are kept out of the run and
  // never flip, despite rejects_to_flip of 2.
  for (int i = 0; i < 4; i++)
    stratum_handle_response(&stratum, "{\"id\":4,\"result\":false,\"error\":[20,\"Incorrect proof of work hash\",null]}");
  // Id 77 is logged as unknown, id 2 is ignored and the non-JSON line is logged as a decode
  // failure; none of them changes the counters.
  stratum_handle_response(&stratum, "{\"id\":77,\"result\":true,\"error\":null}");
  stratum_handle_response(&stratum, "{\"id\":2,\"result\":true,\"error\":null}");
  stratum_handle_response(&stratum, "not json at all");
  const std::string text = log.text();
  EXPECT_EQ(text.find("Flipped stratum URL"), std::string::npos);
  EXPECT_NE(text.find("Ignoring reply with unknown id 77"), std::string::npos);
  EXPECT_NE(text.find("JSON decode failed("), std::string::npos);
  EXPECT_EQ(rejected_count.load() - rejected_before, 4u);
  EXPECT_EQ(accepted_count.load(), accepted_before);
}

// A verdict counts only against a submit that waits for one: stray and repeated answers count nothing.
TEST_F(ReplyHandling, VerdictsWithoutAWaitingSubmitCountNothing) {
  const char* accept = "{\"id\":4,\"result\":true,\"error\":null}";
  const char* reject = "{\"id\":4,\"result\":null,\"error\":[23,\"low difficulty share\",null]}";
  const uint32_t accepted_before = accepted_count.load();
  const uint32_t rejected_before = rejected_count.load();
  net_test::log_capture log;
  // With no submit awaited, twenty accepts and a reject count nothing.
  for (int i = 0; i < 20; i++) stratum_handle_response(&stratum, accept);
  stratum_handle_response(&stratum, reject);
  EXPECT_EQ(accepted_count.load(), accepted_before);
  EXPECT_EQ(rejected_count.load(), rejected_before);
  stratum.awaiting_verdicts = 1;  // one submit went out: one verdict counts, the rest do not
  for (int i = 0; i < 3; i++) stratum_handle_response(&stratum, accept);
  EXPECT_EQ(accepted_count.load() - accepted_before, 1u);
  EXPECT_NE(log.text().find("Ignoring share verdict with no submit waiting for it"), std::string::npos);
}

// Reject reasons reach the log with control characters replaced and a length bound.
TEST_F(ReplyHandling, RejectReasonIsPrintableAndBounded) {
  stratum.awaiting_verdicts = 1;
  // The JSON escapes decode to ESC, CR and LF, and each is logged as '?', so the forged text stays
  // on the same line. The 900000 extra characters exercise the length bound.
  const std::string reason = "bad\\u001b[2J\\r\\nforged line" + std::string(900000, 'r');
  const std::string line = "{\"id\":4,\"result\":null,\"error\":[23,\"" + reason + "\",null]}";
  net_test::log_capture log;
  stratum_handle_response(&stratum, line.c_str());
  const std::string text = log.text();
  EXPECT_NE(text.find("reject reason: bad?[2J??forged line"), std::string::npos);
  // The whole log stays under 2000 bytes.
  EXPECT_LT(text.size(), 2000u);
}

}  // namespace
