// The test pool's HTN dialect end to end over loopback: the bridge's lines, shares checked with the hash.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "algo/hoohash.h"
#include "test_pool.h"
#include "test_testpool_client.h"

using namespace pool_test;

namespace {

struct htn_notify {
  std::string id;
  std::array<uint8_t, 32> pre_pow_hash{};
  uint64_t timestamp = 0;
};

// Header words go up to 2^64 - 1, beyond what a signed JSON reader holds: read them as text.
std::optional<htn_notify> parse_notify(const std::string& line) {
  const std::string head = "\"method\":\"mining.notify\",\"params\":[\"";
  size_t at = line.find(head);
  if (at == std::string::npos) return std::nullopt;
  at += head.size();
  size_t quote = line.find('"', at);
  if (quote == std::string::npos || line.compare(quote, 3, "\",[") != 0) return std::nullopt;
  htn_notify n;
  n.id = line.substr(at, quote - at);
  const char* p = line.c_str() + quote + 3;
  for (int w = 0; w < 5; w++) {
    char* end = nullptr;
    errno = 0;
    uint64_t value = std::strtoull(p, &end, 10);
    const char expected = w < 3 ? ',' : w == 3 ? ']' : ']';
    if (errno || end == p || *end != expected) return std::nullopt;
    if (w < 4)
      for (int b = 0; b < 8; b++) n.pre_pow_hash[8 * w + b] = static_cast<uint8_t>(value >> (8 * b));
    else
      n.timestamp = value;
    p = end + (w == 3 ? 2 : 1);  // "]," after the last word
  }
  return n;
}

std::array<uint8_t, 32> hoohash(const htn_notify& job, uint64_t nonce) {
  auto state = std::make_unique<hoohash_state>();
  std::copy(job.pre_pow_hash.begin(), job.pre_pow_hash.end(), state->pre_pow_hash);
  state->timestamp = job.timestamp;
  state->nonce = nonce;
  hoohash_generate_matrix(state->pre_pow_hash, &state->matrix);
  std::array<uint8_t, 32> out{};
  hoohash_hash(*state, out.data());
  return out;
}

std::string hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; i++) out += {digits[data[i] >> 4], digits[data[i] & 15]};
  return out;
}

std::string submit(int id, const std::string& job, uint64_t nonce, const std::array<uint8_t, 32>& digest) {
  char nonce_text[24];
  std::snprintf(nonce_text, sizeof nonce_text, "%016llx", static_cast<unsigned long long>(nonce));
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"mining.submit\",\"params\":[\"hoosat:qqtest.w\",\"" + job +
         "\",\"" + nonce_text + "\",\"" + hex(digest.data(), 32) + "\"]}";
}

void handshake(line_client& client, const char* user = "hoosat:qqtest.w") {
  ASSERT_TRUE(client.send_line("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"vek_gpu/1.4.13\"]}"));
  ASSERT_TRUE(client.send_line(std::string("{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"") + user +
                               "\",\"x\"]}"));
}

}  // namespace

TEST(TestPoolHtn, SpeaksLikeTheBridgeAndCountsJobsFromOnePerConnection) {
  vek_test::test_pool pool;
  ASSERT_TRUE(pool.start({"--difficulty", "0.0001", "--job-interval-ms", "100-200", "--extranonce-size", "2"}));
  for (int connection = 1; connection <= 2; connection++) {
    line_client client;
    ASSERT_TRUE(client.connect_to(pool.port()));
    handshake(client);
    EXPECT_EQ(client.read_line(), "{\"id\":1,\"result\":[true,\"EthereumStratum/1.0.0\"],\"error\":null}");
    // The extranonce comes before the authorize answer, without the "mining." prefix.
    char extranonce[80];
    std::snprintf(extranonce, sizeof extranonce,
                  "{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"set_extranonce\",\"params\":[\"%04x\"]}", connection);
    EXPECT_EQ(client.read_line(), extranonce);
    EXPECT_EQ(client.read_line(), "{\"id\":2,\"result\":true,\"error\":null}");
    EXPECT_EQ(client.read_line(),
              "{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[0.0001]}");
    for (int job = 1; job <= 3; job++) {
      auto line = client.read_line();
      ASSERT_TRUE(line);
      auto notify = parse_notify(*line);
      ASSERT_TRUE(notify) << *line;
      EXPECT_EQ(notify->id, std::to_string(job));
      EXPECT_EQ(line->rfind("{\"id\":" + std::to_string(job) + ",\"jsonrpc\":\"2.0\",", 0), 0u) << *line;
    }
  }
}

TEST(TestPoolHtn, SharesAreCheckedWithTheHashAndAnsweredAsTheBridgeDoes) {
  vek_test::test_pool pool;
  // Difficulty 2^-31: the target is 2^255, so a digest is a share when its last byte is below 0x80.
  ASSERT_TRUE(pool.start({"--difficulty", "4.656612873077393e-10", "--job-interval-ms", "5000"}));
  line_client client;
  ASSERT_TRUE(client.connect_to(pool.port()));
  handshake(client);
  auto line = client.read_line_with("mining.notify");
  ASSERT_TRUE(line);
  auto job = parse_notify(*line);
  ASSERT_TRUE(job);
  std::optional<uint64_t> share, miss;
  for (uint64_t nonce = 1; nonce < 64 && (!share || !miss); nonce++) {
    auto digest = hoohash(*job, nonce);
    (digest[31] < 0x80 ? share : miss) = nonce;
  }
  ASSERT_TRUE(share && miss);
  auto share_digest = hoohash(*job, *share);

  const std::string good = submit(4, job->id, *share, share_digest);
  client.send_line(good);
  EXPECT_EQ(client.read_line_with("\"id\":4,"), "{\"id\":4,\"result\":true,\"error\":null}");
  client.send_line(submit(5, job->id, *miss, hoohash(*job, *miss)));
  EXPECT_EQ(client.read_line_with("\"id\":5,"), "{\"id\":5,\"result\":false,\"error\":[23,\"Invalid difficulty\",null]}");
  client.send_line(submit(6, job->id, *miss, share_digest));
  EXPECT_EQ(client.read_line_with("\"id\":6,"),
            "{\"id\":6,\"result\":false,\"error\":[20,\"Incorrect proof of work hash\",null]}");
  client.send_line(submit(7, job->id, *share, share_digest));
  EXPECT_EQ(client.read_line_with("\"id\":7,"),
            "{\"id\":7,\"result\":false,\"error\":[22,\"Duplicate share submitted\",null]}");
  client.send_line(submit(8, "999", *share, share_digest));
  EXPECT_EQ(client.read_line_with("\"id\":8,"), "{\"id\":8,\"result\":false,\"error\":[21,\"Job not found\",null]}");

  // No answer at all to a nonce that does not parse or to an unknown method: the next answer is id 10's.
  client.send_line("{\"id\":9,\"method\":\"mining.submit\",\"params\":[\"w\",\"" + job->id + "\",\"xyz\",\"00\"]}");
  client.send_line("{\"id\":11,\"method\":\"mining.ping\",\"params\":[]}");
  client.send_line(submit(10, "998", *share, share_digest));
  auto next = client.read_line_with("\"result\"");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->rfind("{\"id\":10,", 0), 0u) << *next;

  // The record holds the exact submit line and the verdicts.
  auto submits = pool.record_with({"\"dir\":\"in\"", "\"conn\":1", "\"id\\\":4,"});
  ASSERT_EQ(submits.size(), 1u);
  std::string escaped;
  for (char c : good) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_NE(submits[0].find("\"line\":\"" + escaped + "\""), std::string::npos) << submits[0];
  EXPECT_EQ(pool.record_with({"\"event\":\"share\"", "\"verdict\":\"accepted\""}).size(), 1u);
  EXPECT_EQ(pool.record_with({"\"event\":\"share\"", "\"verdict\":\"no_reply\""}).size(), 1u);
}

TEST(TestPoolHtn, BadAddressIsClosedWithoutAReply) {
  vek_test::test_pool pool;
  ASSERT_TRUE(pool.start({}));
  line_client client;
  ASSERT_TRUE(client.connect_to(pool.port()));
  handshake(client, "kaspa:qqnotours");
  std::vector<std::string> seen;
  EXPECT_TRUE(client.closed_within(3000ms, &seen));
  ASSERT_EQ(seen.size(), 1u);  // the subscribe answer only
  EXPECT_NE(seen[0].find("EthereumStratum"), std::string::npos);
}

TEST(TestPoolHtn, MiningCoreStyleAssignsTheExtranonceAtSubscribe) {
  vek_test::test_pool pool;
  ASSERT_TRUE(pool.start({"--style", "miningcore", "--difficulty", "0.00001", "--job-interval-ms", "100"}));
  line_client client;
  ASSERT_TRUE(client.connect_to(pool.port()));
  client.send_line("{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"hoosat:qqtest\",\"x\"]}");
  EXPECT_EQ(client.read_line(), "{\"error\":{\"code\":25,\"message\":\"Not subscribed\",\"data\":null},\"id\":2}");
  handshake(client);
  EXPECT_EQ(client.read_line(), "{\"result\":[true,\"HoosatStratum/1.0.0\"],\"id\":1}");
  EXPECT_EQ(client.read_line(),
            "{\"jsonrpc\":\"2.0\",\"method\":\"set_extranonce\",\"params\":[\"0001\",6],\"id\":null}");
  EXPECT_EQ(client.read_line(), "{\"result\":true,\"id\":2}");
  // Every job comes with its difficulty, written the .NET way.
  for (int job = 0; job < 2; job++) {
    EXPECT_EQ(client.read_line(),
              "{\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[1E-05],\"id\":null}");
    auto notify = client.read_line();
    ASSERT_TRUE(notify && parse_notify(*notify)) << notify.value_or("(none)");
  }
}
