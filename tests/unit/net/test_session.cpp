// Subscribe and authorize in the three dialects against a scripted peer on loopback.
#include <gtest/gtest.h>

#include "session_test_support.h"

using namespace net_test;

namespace {

// A generic subscribe result: pairs of method name and subscription id, then extranonce1 as hex,
// then the extranonce2 size.
const std::string generic_reply =
    R"({"id":1,"result":[[["mining.set_difficulty","d1"],["mining.notify","n2"]],"a1b2c3d4",4],"error":null})";
// Keys of sixty-four hex characters, the length a XELIS reply is accepted with;
// XelisReplyWithShortKeysIsRefused uses a shorter one.
const std::string hex64a(64, 'a'), hex64b(64, 'b');

class SessionTest : public connected_session {};

TEST_F(SessionTest, SubscribeRequestForms) {
  struct row {
    bool opt_vek;
    std::string user, session, reply, request;
  };
  const std::string head = R"({"id": 1, "method": "mining.subscribe", "params": )";
  // Rows cover each request form. With opt_vek the params are a single agent string. In the XEL
  // form they are the worker after the dot, or vek_cpu when there is none, plus the protocol list.
  // Otherwise the session id is appended when set, with its quote escaped.
  const std::vector<row> table = {
      {true, "hoosat:abc", "", R"({"id":1,"result":[true,"EthereumStratum/1.0.0"],"error":null})",
       head + R"(["vek_gpu/1.4.13"]})"},
      {false, "xel:addr.rig1", "", R"({"id":1,"result":["",")" + hex64a + R"(",32,")" + hex64b + R"("],"error":null})",
       head + R"(["rig1", ["xel/v3"]]})"},
      {false, "xel:addr", "", R"({"id":1,"result":["",")" + hex64a + R"(",32,")" + hex64b + R"("],"error":null})",
       head + R"(["vek_cpu", ["xel/v3"]]})"},
      {false, "PEPE.w", "sess\"1", generic_reply, head + R"(["vek_gpu/1.4.13", "sess\"1"]})"},
      {false, "PEPE.w", "", generic_reply, head + R"(["vek_gpu/1.4.13"]})"},
  };
  for (const row& r : table) {
    // These fields are reset per row. xel_mode is cleared because the XEL-shaped replies of rows
    // two and three can switch it on (see XelisReplyIsDetected), which would change how the next
    // row's request is built.
    settings.opt_vek = r.opt_vek;
    modes.xel_mode = false;
    ctx.session_id = r.session;
    ASSERT_TRUE(peer.send_line(r.reply));
    EXPECT_TRUE(stratum_subscribe(&ctx, r.user)) << r.user;
    std::vector<std::string> sent = sent_lines();
    // One line sent shows that an acceptable reply causes no retry.
    ASSERT_EQ(sent.size(), 1u) << r.user;
    EXPECT_EQ(sent[0], r.request);
  }
}

TEST_F(SessionTest, ReplyThatIsNotJsonGetsExactlyOneRetryWithEmptyParams) {
  struct row {
    std::vector<std::string> replies;
    bool result;
  };
  // Each row sends a non-JSON reply and then the reply to the retry. There is only one retry, so
  // two lines are sent whether it succeeds or not, and its params are empty.
  for (const row& r : std::vector<row>{{{"not json", generic_reply}, true}, {{"not json", "{broken"}, false}}) {
    for (const std::string& reply : r.replies) ASSERT_TRUE(peer.send_line(reply));
    log_capture log;
    EXPECT_EQ(stratum_subscribe(&ctx, "PEPE.w"), r.result);
    EXPECT_NE(log.text().find("JSON decode failed("), std::string::npos);
    std::vector<std::string> sent = sent_lines();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], R"({"id": 1, "method": "mining.subscribe", "params": []})");
  }
}

TEST_F(SessionTest, GenericReplyStoresSessionExtranoncesAndDifficulty) {
  ASSERT_TRUE(peer.send_line(generic_reply));
  ASSERT_TRUE(stratum_subscribe(&ctx, "PEPE.w"));
  EXPECT_EQ(ctx.session_id, "n2");  // the id paired with mining.notify, not the first pair's
  // xnonce1 is the reply's hex decoded to four bytes, and the extranonce2 size comes from the
  // result's third element.
  EXPECT_EQ(ctx.xnonce1, (std::vector<uint8_t>{0xa1, 0xb2, 0xc3, 0xd4}));
  EXPECT_EQ(ctx.xnonce1_size, 4u);
  EXPECT_EQ(ctx.xnonce2_size, 4u);
  // next_diff is 1.0 although the reply carries no difficulty value.
  EXPECT_EQ(ctx.next_diff, 1.0);
}

TEST_F(SessionTest, ExtranonceSizeOutsideTwoToThirtyTwoFailsAfterTheRetry) {
  // 1 and 33 lie just outside the accepted 2 to 32. Each reply is queued twice because the first
  // failure leads to one retry, and both attempts fail.
  for (int size : {1, 33}) {
    std::string reply = R"({"id":1,"result":[[],"a1b2",)" + std::to_string(size) + R"(],"error":null})";
    ASSERT_TRUE(peer.send_line(reply));
    ASSERT_TRUE(peer.send_line(reply));
    log_capture log;
    EXPECT_FALSE(stratum_subscribe(&ctx, "PEPE.w"));
    EXPECT_NE(log.text().find("Failed to get valid n2size in parse_extranonce"), std::string::npos);
    EXPECT_EQ(sent_lines().size(), 2u) << size;
  }
}

TEST_F(SessionTest, ErrorReplyIsReportedOnTheSecondAttempt) {
  // The same error is queued for both attempts. The logged failure includes the error array with
  // the pool's message.
  std::string reply = R"({"id":1,"result":null,"error":[20,"Not allowed",null]})";
  ASSERT_TRUE(peer.send_line(reply));
  ASSERT_TRUE(peer.send_line(reply));
  log_capture log;
  EXPECT_FALSE(stratum_subscribe(&ctx, "PEPE.w"));
  std::string text = log.text();
  EXPECT_NE(text.find("JSON-RPC call failed: ["), std::string::npos) << text;
  EXPECT_NE(text.find("\"Not allowed\""), std::string::npos) << text;
}

TEST_F(SessionTest, XelisReplyIsDetected) {
  modes.xel_mode = false;
  // Four elements with sixty-four-character keys mark the XELIS form, even for a user without an
  // xel: prefix.
  std::string reply = R"({"id":1,"result":["sid",")" + hex64a + R"(",32,")" + hex64b + R"("],"error":null})";
  ASSERT_TRUE(peer.send_line(reply));
  log_capture log;
  ASSERT_TRUE(stratum_subscribe(&ctx, "PEPE.w"));
  EXPECT_NE(log.text().find("Detected XEL/XELIS stratum protocol."), std::string::npos);
  EXPECT_TRUE(modes.xel_mode.load());
  EXPECT_TRUE(ctx.xelis_ready);
  EXPECT_EQ(ctx.session_id, "sid");
  // miner_work starts with 96 zero characters followed by the two keys, so 96 + 64 + 64 = 224
  // characters are compared.
  EXPECT_EQ(std::string(ctx.miner_work, xel_miner_work_chars), std::string(96, '0') + hex64a + hex64b);
}

TEST_F(SessionTest, XelisReplyWithShortKeysIsRefused) {
  // A four-character key is refused on both attempts, and the context is not marked ready.
  std::string reply = R"({"id":1,"result":["sid","abcd",32,")" + hex64b + R"("],"error":null})";
  ASSERT_TRUE(peer.send_line(reply));
  ASSERT_TRUE(peer.send_line(reply));
  EXPECT_FALSE(stratum_subscribe(&ctx, "xel:addr"));
  EXPECT_FALSE(ctx.xelis_ready);
}

TEST_F(SessionTest, PoolRequestsBeforeTheSubscribeReplyAreHandled) {
  settings.opt_vek = true;
  // A pool request arrives before the reply. It is processed during the wait, and the reply is
  // still found after it.
  ASSERT_TRUE(peer.send_line(R"({"id":null,"method":"mining.set_difficulty","params":[4]})"));
  ASSERT_TRUE(peer.send_line(R"({"id":1,"result":[true,"EthereumStratum/1.0.0"],"error":null})"));
  ASSERT_TRUE(stratum_subscribe(&ctx, "hoosat:abc"));
  EXPECT_EQ(ctx.next_diff, 4.0);
  // The reply line must be consumed so that it is not dispatched again later as a stray reply.
  EXPECT_FALSE(stratum_line_buffered(&ctx));  // the reply was taken, not left for later
}

// Only a result of true without an error authorizes; every other shape a pool uses to refuse refuses,
// also after lines that are not the answer (an id-less request the dispatcher does not handle, a
// stray reply to another id).
TEST_F(SessionTest, AuthorizeVerdicts) {
  struct row {
    std::vector<std::string> lines;
    bool accepted;
  };
  // refusal follows a non-answer line in the last two rows, so the earlier line cannot decide the
  // verdict.
  const std::string refusal = R"({"id":2,"result":false,"error":[24,"Unauthorized",null]})";
  // A string id "2" matches, and a reply to another id is skipped until the id 2 answer arrives.
  // Any error present refuses, even with result true and also in the object form.
  const std::vector<row> table = {
      {{R"({"id":2,"result":true,"error":null})"}, true},
      {{R"({"id":"2","result":true,"error":null})"}, true},
      {{R"({"id":4,"result":true,"error":null})", R"({"id":2,"result":true})"}, true},
      {{R"({"id":2,"result":false,"error":null})"}, false},
      {{R"({"id":2,"error":null})"}, false},
      {{R"({"id":2,"result":null,"error":null})"}, false},
      {{R"({"id":2,"result":"false","error":null})"}, false},
      {{R"({"id":2,"result":0,"error":null})"}, false},
      {{R"({"id":2,"result":{},"error":null})"}, false},
      {{R"({"id":2,"result":[false],"error":null})"}, false},
      {{R"({"id":2,"result":true,"error":[24,"Unauthorized",null]})"}, false},
      {{R"({"result":false,"error":{"code":24,"message":"Authorization failed","data":null},"id":2})"}, false},
      {{R"({"id":"2","result":null,"error":[24,"Unauthorized",null]})"}, false},
      {{R"({"result":null,"error":[24,"Unauthorized",null]})"}, false},
      {{R"({"id":null,"result":true,"error":[24,"Unauthorized",null]})"}, false},
      {{R"({"id":null,"method":"mining.ping","params":[]})", refusal}, false},
      {{R"({"id":3,"result":true,"error":null})", refusal}, false},
  };
  for (const row& r : table) {
    for (const std::string& line : r.lines) ASSERT_TRUE(peer.send_line(line));
    log_capture log;
    EXPECT_EQ(stratum_authorize(&ctx, "PEPE.w", "x"), r.accepted) << r.lines.back();
    // The failure message is logged exactly when the verdict is a refusal.
    EXPECT_EQ(log.text().find("Stratum authentication failed") != std::string::npos, !r.accepted) << r.lines.back();
    // The sent request is taken here, so each row starts with nothing sent.
    sent_lines();
  }
}

// A pool that streams jobs but never answers is given up on after -T seconds, not a fixed minute.
TEST_F(SessionTest, UnansweredAuthorizeWaitsForTheTimeoutOption) {
  // With a one-second timeout the call must end well within the 20-second bound. The difficulty
  // request sent first shows that lines still arrive while no answer does.
  settings.timeout = 1;
  ASSERT_TRUE(peer.send_line(R"({"id":null,"method":"mining.set_difficulty","params":[2]})"));
  log_capture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stratum_authorize(&ctx, "PEPE.w", "x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(log.text().find("the pool did not answer"), std::string::npos);
  EXPECT_EQ(ctx.next_diff, 2.0);  // what came first was handled
}

TEST_F(SessionTest, AuthorizeRequestForms) {
  struct row {
    bool xel;
    std::string user, password, request;
  };
  const std::string head = R"({"id": 2, "method": "mining.authorize", "params": )";
  // In XEL mode the user is split at its last dot into address and worker, and vek_cpu stands in
  // for a missing worker. An address of 130 characters gives two empty fields instead. Other users
  // and passwords are sent whole, with quotes and backslashes escaped.
  const std::vector<row> table = {
      {false, "hoosat:qz.rig", "x", head + R"(["hoosat:qz.rig", "x"]})"},
      {false, "u", "pa\"ss\\", head + R"(["u", "pa\"ss\\"]})"},  // quotes cannot break the request
      {true, "xel:addr.with.dots.rig7", "x", head + R"(["xel:addr.with.dots", "rig7", "x"]})"},
      {true, "xel:addr", "x", head + R"(["xel:addr", "vek_cpu", "x"]})"},
      {true, "xel:" + std::string(130, 'a') + ".w", "x", head + R"(["", "", "x"]})"},
  };
  for (const row& r : table) {
    // xel_mode is set per row because it decides the request form.
    modes.xel_mode = r.xel;
    ASSERT_TRUE(peer.send_line(R"({"id":2,"result":true,"error":null})"));
    EXPECT_TRUE(stratum_authorize(&ctx, r.user, r.password));
    std::vector<std::string> sent = sent_lines();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], r.request);
  }
}

TEST_F(SessionTest, JobsBeforeTheAuthorizeReplyAreProcessed) {
  settings.opt_vek = true;
  ASSERT_TRUE(peer.send_line(R"({"id":null,"jsonrpc":"2.0","method":"mining.set_difficulty","params":[0.0001]})"));
  // A notify carrying id 1 is still handled as a job, not taken as a reply; the authorize reply
  // follows with id 2.
  ASSERT_TRUE(peer.send_line(R"({"id":1,"jsonrpc":"2.0","method":"mining.notify","params":["1",[1,2,3,4],1712345678901]})"));
  ASSERT_TRUE(peer.send_line(R"({"id":2,"result":true,"error":null})"));
  EXPECT_TRUE(stratum_authorize(&ctx, "hoosat:qz", "x"));
  EXPECT_EQ(ctx.next_diff, 0.0001);
  EXPECT_TRUE(ctx.vek_job_ready);
  EXPECT_STREQ(ctx.vek_job_id, "1");
}

TEST_F(SessionTest, AuthorizeFailsWhenThePoolClosesInstead) {
  // The pool closes the connection before any reply, so the wait ends on the closed socket.
  peer.close_client();
  EXPECT_FALSE(stratum_authorize(&ctx, "hoosat:bad", "x"));
}

TEST_F(SessionTest, ProtocolDumpNeverShowsThePassword) {
  settings.opt_protocol = true;
  ASSERT_TRUE(peer.send_line(R"({"id":2,"result":true,"error":null})"));
  log_capture log;
  ASSERT_TRUE(stratum_authorize(&ctx, "hoosat:qz", "hunter2"));
  std::string text = log.text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  // The logged request is the one sent, with only the password replaced by three asterisks.
  EXPECT_NE(text.find(R"([User] > {"id": 2, "method": "mining.authorize", "params": ["hoosat:qz", "***"]})"),
            std::string::npos)
      << text;
}

}  // namespace
