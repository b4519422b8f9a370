// The test pool's bitcoin-style (PEPEPOW) and XELIS dialects, and TLS, end to end over loopback.
#include <gtest/gtest.h>
#include <jansson.h>

#include <memory>
#include <optional>
#include <regex>

#include "algo/pepew.h"
#include "algo/targets_xelis.h"
#include "algo/xelis_v3.h"
#include "test_pool.h"
#include "test_testpool_client.h"

using namespace pool_test;

namespace {

struct json_free {
  void operator()(json_t* j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_free>;

json_ptr parse(const std::string& line) {
  json_error_t error;
  return json_ptr(json_loads(line.c_str(), 0, &error));
}

std::vector<uint8_t> unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; i++) out += {digits[data[i] >> 4], digits[data[i] & 15]};
  return out;
}

// A bitcoin-style job read and turned into a header the way a miner does it.
struct miner_job {
  std::string id, ntime_text;
  std::array<uint8_t, 80> header{};
};

miner_job build_header(json_t* params, const std::vector<uint8_t>& extranonce1, const std::vector<uint8_t>& extranonce2) {
  miner_job job;
  job.id = json_string_value(json_array_get(params, 0));
  auto prev = unhex(json_string_value(json_array_get(params, 1)));
  std::vector<uint8_t> coinbase = unhex(json_string_value(json_array_get(params, 2)));
  coinbase.insert(coinbase.end(), extranonce1.begin(), extranonce1.end());
  coinbase.insert(coinbase.end(), extranonce2.begin(), extranonce2.end());
  auto coinb2 = unhex(json_string_value(json_array_get(params, 3)));
  coinbase.insert(coinbase.end(), coinb2.begin(), coinb2.end());
  uint8_t root[32];
  sha256d(coinbase.data(), coinbase.size(), root);
  json_t* branches = json_array_get(params, 4);
  for (size_t i = 0; i < json_array_size(branches); i++) {
    auto branch = unhex(json_string_value(json_array_get(branches, i)));
    uint8_t pair[64];
    std::copy(root, root + 32, pair);
    std::copy(branch.begin(), branch.end(), pair + 32);
    sha256d(pair, 64, root);
  }
  uint32_t version = std::stoul(json_string_value(json_array_get(params, 5)), nullptr, 16);
  uint32_t nbits = std::stoul(json_string_value(json_array_get(params, 6)), nullptr, 16);
  job.ntime_text = json_string_value(json_array_get(params, 7));
  uint32_t ntime = std::stoul(job.ntime_text, nullptr, 16);
  for (int i = 0; i < 4; i++) {
    job.header[i] = static_cast<uint8_t>(version >> (8 * i));
    job.header[68 + i] = static_cast<uint8_t>(ntime >> (8 * i));
    job.header[72 + i] = static_cast<uint8_t>(nbits >> (8 * i));
  }
  for (int w = 0; w < 8; w++)
    for (int b = 0; b < 4; b++) job.header[4 + 4 * w + b] = prev[4 * w + 3 - b];
  std::copy(root, root + 32, job.header.begin() + 36);
  return job;
}

std::array<uint8_t, 32> pepew_at(miner_job& job, uint32_t nonce) {
  for (int i = 0; i < 4; i++) job.header[76 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  std::array<uint8_t, 32> digest{};
  pepew_hash(job.header.data(), digest.data());
  return digest;
}

}  // namespace

TEST(TestPoolPepepow, RebuildsTheHeaderFromTheSubmitAndChecksTheTarget) {
  vek_test::test_pool pool;
  // Difficulty 2^-15: the target is 0xffff * 2^239, just under 2^255: about every other digest.
  ASSERT_TRUE(pool.start({"--dialect", "pepepow", "--difficulty", "3.0517578125e-05", "--job-interval-ms", "5000"}));
  line_client client;
  ASSERT_TRUE(client.connect_to(pool.port()));
  client.send_line("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"vek_gpu/1.4.13\"]}");
  auto subscribe = client.read_line();
  ASSERT_TRUE(subscribe);
  EXPECT_TRUE(std::regex_match(*subscribe, std::regex("\\{\"id\":1,\"result\":\\[\\[\\[\"mining\\.set_difficulty\",\"([0-9a-f]{8})\"\\],"
                                                      "\\[\"mining\\.notify\",\"\\1\"\\]\\],\"00000001\",4\\],\"error\":null\\}")))
      << *subscribe;
  client.send_line("{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"PWallet.rig\",\"x\"]}");
  EXPECT_EQ(client.read_line(), "{\"id\":2,\"result\":true,\"error\":null}");
  EXPECT_EQ(client.read_line(), "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[3.0517578125e-05]}");
  auto notify_line = client.read_line();
  ASSERT_TRUE(notify_line);
  auto notify = parse(*notify_line);
  ASSERT_TRUE(notify) << *notify_line;
  json_t* params = json_object_get(notify.get(), "params");
  ASSERT_EQ(json_array_size(params), 9u);

  const std::vector<uint8_t> extranonce2{0x2a, 0, 0, 0};
  miner_job job = build_header(params, {0, 0, 0, 1}, extranonce2);
  std::optional<uint32_t> share, miss;
  for (uint32_t nonce = 0; nonce < 64 && (!share || !miss); nonce++)
    (pepew_at(job, nonce)[0] < 0x7f ? share : miss) = nonce;
  ASSERT_TRUE(share && miss);
  auto submit = [&](int id, const std::string& job_id, uint32_t nonce) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"method\": \"mining.submit\", \"params\": [\"PWallet\", \"%s\", \"%s\", \"%s\", \"%08x\"], \"id\":%d}",
                  job_id.c_str(), hex(extranonce2.data(), 4).c_str(), job.ntime_text.c_str(), nonce, id);
    client.send_line(text);
  };
  submit(4, job.id, *share);
  EXPECT_EQ(client.read_line_with("\"id\":4,"), "{\"id\":4,\"result\":true,\"error\":null}");
  submit(5, job.id, *miss);
  auto low = client.read_line_with("\"id\":5,");
  ASSERT_TRUE(low);
  EXPECT_EQ(low->rfind("{\"id\":5,\"result\":null,\"error\":[23,\"low difficulty share of ", 0), 0u) << *low;
  submit(6, job.id, *share);
  EXPECT_EQ(client.read_line_with("\"id\":6,"), "{\"id\":6,\"result\":null,\"error\":[22,\"duplicate share\",null]}");
  submit(7, "ffff", *share);
  EXPECT_EQ(client.read_line_with("\"id\":7,"), "{\"id\":7,\"result\":null,\"error\":[21,\"job not found\",null]}");
}

// A XELIS connection read the way a miner reads it: the subscribe reply's extra nonce and key,
// then a job, so the test can hash nonces of the 112-byte miner work itself.
struct xel_session {
  std::string job_id;
  std::vector<uint8_t> work;  // nonce bytes 40..47 left zero

  // The nonce (as submitted: 16 hex digits) of the first nonce from `from` whose hash does or does
  // not meet the difficulty.
  std::string find_nonce(double difficulty, bool meets, uint64_t from) {
    auto scratch = std::make_unique<xelis_scratch>();
    for (uint64_t nonce = from; nonce < from + 200; nonce++) {
      for (int i = 0; i < 8; i++) work[40 + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
      uint8_t hash[32];
      xelis_hash_v3(work.data(), scratch.get(), hash);
      if (xelis_hash_meets_difficulty(hash, difficulty) == meets) return hex(work.data() + 40, 8);
    }
    return "";
  }
};

std::optional<xel_session> open_xel_session(line_client& client, int port,
                                            const std::string& difficulty) {
  if (!client.connect_to(port)) return std::nullopt;
  client.send_line("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"rig\",[\"xel/v3\"]]}");
  auto subscribe = client.read_line();
  std::smatch sub;
  if (!subscribe || !std::regex_match(*subscribe, sub,
                                      std::regex("\\{\"id\":1,\"result\":\\[\"\",\"([0-9a-f]{64})"
                                                 "\",32,\"([0-9a-f]{64})\"\\],\"error\":null\\}")))
    return std::nullopt;
  client.send_line("{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"xel:abc\",\"rig\",\"x\"]}");
  if (client.read_line() != "{\"id\":2,\"result\":true,\"error\":null}") return std::nullopt;
  if (client.read_line() !=
      "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[" + difficulty + "]}")
    return std::nullopt;
  auto notify = client.read_line();
  std::smatch m;
  if (!notify ||
      !std::regex_match(
          *notify, m,
          std::regex("\\{\"id\":null,\"method\":\"mining\\.notify\",\"params\":\\[\"([0-9a-f]+)\","
                     "\"([1-9a-f][0-9a-f]*)\",\"([0-9a-f]{64})\",\"xel/v3\",(true|false)\\]\\}")))
    return std::nullopt;
  xel_session session;
  session.job_id = m[1].str();
  // Work hash | timestamp (big-endian, padded to 16 digits) | nonce | extra nonce | public key.
  session.work = unhex(m[3].str() + std::string(16 - m[2].str().size(), '0') + m[2].str() +
                       std::string(16, '0') + sub[1].str() + sub[2].str());
  if (session.work.size() != 112) return std::nullopt;
  return session;
}

std::string xel_submit(int id, const std::string& job, const std::string& nonce) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"mining.submit\",\"params\":[\"rig\",\"" +
         job + "\",\"" + nonce + "\"]}";
}

TEST(TestPoolXelis, SharesAreHashedAndInvalidOnesRejected) {
  vek_test::test_pool pool;
  // A fractional difficulty goes out as a whole number, as the XELIS pool sends it.
  ASSERT_TRUE(
      pool.start({"--dialect", "xelis", "--difficulty", "2.6", "--job-interval-ms", "5000"}));
  line_client client;
  auto session = open_xel_session(client, pool.port(), "3");
  ASSERT_TRUE(session);
  const std::string good = session->find_nonce(3, true, 1000),
                    bad = session->find_nonce(3, false, 1000);
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(bad.empty());
  client.send_line(xel_submit(4, session->job_id, good));
  EXPECT_EQ(client.read_line_with("\"id\":4,"), "{\"id\":4,\"result\":true,\"error\":null}");
  client.send_line(xel_submit(5, session->job_id, bad));
  EXPECT_EQ(client.read_line_with("\"id\":5,"),
            "{\"id\":5,\"result\":null,\"error\":[23,\"Low difficulty share\",null]}");
  client.send_line(xel_submit(6, session->job_id, good));
  EXPECT_EQ(client.read_line_with("\"id\":6,"),
            "{\"id\":6,\"result\":null,\"error\":[22,\"Duplicate share\",null]}");
  client.send_line(xel_submit(7, "ffff", good));
  EXPECT_EQ(client.read_line_with("\"id\":7,"),
            "{\"id\":7,\"result\":null,\"error\":[21,\"Job not found\",null]}");
  client.send_line(xel_submit(8, session->job_id, "00000000deadbee"));
  EXPECT_EQ(client.read_line_with("\"id\":8,"),
            "{\"id\":8,\"result\":null,\"error\":[20,\"Invalid nonce\",null]}");
  EXPECT_EQ(pool.record_with({"\"event\":\"share\"", "\"verdict\":\"accepted\"", "\"answer\":true"})
                .size(),
            1u);
  EXPECT_EQ(pool.record_with(
                    {"\"event\":\"share\"", "\"verdict\":\"low_difficulty\"", "\"answer\":false"})
                .size(),
            1u);
}

TEST(TestPoolXelis, AnswerFirstAndNoHashCheckSwitches) {
  struct row {
    const char* what;
    std::vector<std::string> extra;
    const char* bad_answer;
    const char* bad_verdict;
  };
  const std::vector<row> table = {
      // Like the official pool: true at once, the record keeps the verdict.
      {"answer first",
       {"--answer-first"},
       "{\"id\":5,\"result\":true,\"error\":null}",
       "low_difficulty"},
      // No hash: any well-formed new nonce passes.
      {"no hash check",
       {"--no-hash-check"},
       "{\"id\":5,\"result\":true,\"error\":null}",
       "accepted"},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.what);
    vek_test::test_pool pool;
    std::vector<std::string> args = {"--dialect",         "xelis", "--difficulty", "15000",
                                     "--job-interval-ms", "5000"};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    ASSERT_TRUE(pool.start(args));
    line_client client;
    auto session = open_xel_session(client, pool.port(), "15000");
    ASSERT_TRUE(session);
    const std::string bad = session->find_nonce(15000, false, 0);
    ASSERT_FALSE(bad.empty());
    client.send_line(xel_submit(5, session->job_id, bad));
    EXPECT_EQ(client.read_line_with("\"id\":5,"), r.bad_answer);
    EXPECT_EQ(pool.record_with(
                      {"\"event\":\"share\"", std::string("\"verdict\":\"") + r.bad_verdict + "\""})
                  .size(),
              1u);
  }
}

TEST(TestPoolTls, ServesTheSameDialogueOverTls) {
  vek_test::temp_dir dir;
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem"), out;
  int rc = vek_test::run_to_exit("/usr/bin/openssl",
                                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
                                 10000ms, &out);
  ASSERT_EQ(rc, 0) << out;
  vek_test::test_pool pool;
  ASSERT_TRUE(pool.start({"--tls-cert", cert, "--tls-key", key, "--difficulty", "0.5", "--job-interval-ms", "100"}));
  line_client client;
  ASSERT_TRUE(client.connect_to(pool.port(), true));
  client.send_line("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"vek_gpu/1.4.13\"]}");
  client.send_line("{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"hoosat:qqtls\",\"x\"]}");
  EXPECT_EQ(client.read_line(), "{\"id\":1,\"result\":[true,\"EthereumStratum/1.0.0\"],\"error\":null}");
  EXPECT_EQ(client.read_line(), "{\"id\":2,\"result\":true,\"error\":null}");
  EXPECT_EQ(client.read_line(),
            "{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[0.5]}");
  EXPECT_TRUE(client.read_line_with("mining.notify"));
  EXPECT_EQ(pool.record_with({"\"event\":\"connect\"", "\"tls\":true"}).size(), 1u);

  // A plain-TCP client on the TLS port gets nowhere and does not stop the pool.
  line_client plain;
  ASSERT_TRUE(plain.connect_to(pool.port()));
  plain.send_line("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[]}");
  EXPECT_TRUE(plain.closed_within(6000ms));
  EXPECT_TRUE(client.read_line_with("mining.notify"));
}
