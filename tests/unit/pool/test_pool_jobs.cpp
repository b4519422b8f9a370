// Jobs and notify lines: what a miner parses from them must be what the pool later checks.
#include <gtest/gtest.h>
#include <jansson.h>

#include <memory>

#include "pool_jobs.h"

namespace {

struct json_free {
  void operator()(json_t* j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_free>;

// The decode flags evaluate to zero.
json_ptr parse(const std::string& line) {
  json_error_t error;
  return json_ptr(json_loads(line.c_str(), JSON_DECODE_INT_AS_REAL * 0, &error));
}

std::vector<uint8_t> bytes(const std::string& hex) { return from_hex(hex).value(); }

// Genesis block of bitcoin: its coinbase transaction and header, a known pair for the merkle and
// header layout of every bitcoin-style coin.
const char* genesis_coinbase =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff4d04ffff001d0104455468652054"
    "696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e6b206f66207365636f6e64206261696c6f757420"
    "666f722062616e6b73ffffffff0100f2052a01000000434104678afdb0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61"
    "deb649f6bc3f4cef38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5fac00000000";
const char* genesis_header =
    "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e67768f617fc81bc3"
    "888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c";

}  // namespace

TEST(PoolHtnJob, HeaderWordsAreTheLittleEndianWordsOfThePrePowHash) {
  // The bridge's own example: 853a0bb2...412ed2 travels as these four words.
  htn_job job;
  // Each 8-byte slice of the pre-PoW hash, read little-endian, becomes one 64-bit word.
  auto hash = bytes("853a0bb20ce86f2666da260099e3ab24bb4df7c83a9630e3f519f29a41142ed2");
  std::copy(hash.begin(), hash.end(), job.pre_pow_hash.begin());
  EXPECT_EQ(htn_header_words(job),
            (std::array<uint64_t, 4>{2769687437080476293ull, 2642455852654975590ull, 16370749824715673019ull,
                                     15145064868898544117ull}));
  job.id = "7";
  job.timestamp_ms = 1712345678901;
  // The bridge style puts a numeric id first and ends with the millisecond timestamp.
  EXPECT_EQ(htn_notify_line(job, htn_style::bridge),
            "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"mining.notify\",\"params\":[\"7\",[2769687437080476293,"
            "2642455852654975590,16370749824715673019,15145064868898544117],1712345678901]}");
  job.id = "1f";
  // The MiningCore style keeps the same params but places "id":null last.
  EXPECT_EQ(htn_notify_line(job, htn_style::miningcore),
            "{\"jsonrpc\":\"2.0\",\"method\":\"mining.notify\",\"params\":[\"1f\",[2769687437080476293,"
            "2642455852654975590,16370749824715673019,15145064868898544117],1712345678901],\"id\":null}");
}

// There are 250 seeded jobs of four words each, which is 1000 words. The count of words with the
// top bit set must fall strictly between 400 and 600.
TEST(PoolHtnJob, RandomJobsPutAboutHalfTheWordsAboveTwoTo63) {
  std::mt19937_64 rng(11);
  int high = 0, total = 0;
  for (int i = 0; i < 250; i++) {
    for (uint64_t w : htn_header_words(make_htn_job(std::to_string(i), rng, 1)))
      high += w >= (1ull << 63), total++;
  }
  EXPECT_GT(high, total * 2 / 5);
  EXPECT_LT(high, total * 3 / 5);
}

TEST(PoolPepewJob, HeaderOfTheBitcoinGenesisBlockIsRebuiltFromItsPieces) {
  auto tx = bytes(genesis_coinbase);
  pepew_job job;
  job.version = 1;
  job.nbits = 0x1d00ffff;
  // Cut the coinbase as a pool would: coinb1 | extranonce1 (4) | extranonce2 (4) | coinb2.
  job.coinb1.assign(tx.begin(), tx.begin() + 50);
  std::vector<uint8_t> extranonce1(tx.begin() + 50, tx.begin() + 54), extranonce2(tx.begin() + 54, tx.begin() + 58);
  job.coinb2.assign(tx.begin() + 58, tx.end());
  // The last two arguments are the ntime and the nonce, as at the call further below.
  auto header = pepew_build_header(job, extranonce1, extranonce2, 1231006505, 2083236893);
  EXPECT_EQ(to_hex(header.data(), header.size()), genesis_header);
}

TEST(PoolPepewJob, NotifyReadTheMinersWayGivesThePoolsHeader) {
  std::mt19937_64 rng(5);
  std::vector<uint8_t> extranonce1{0xde, 0xad, 0xbe, 0xef}, extranonce2{1, 2, 3, 4};
  for (int round = 0; round < 8; round++) {
    pepew_job job = make_pepew_job("a" + std::to_string(round), rng, 123456 + round, 8, 1700000000, true);
    json_ptr root = parse(pepew_notify_line(job));
    ASSERT_TRUE(root);
    json_t* p = json_object_get(root.get(), "params");
    // The nine params are the id, previous hash, coinb1, coinb2, merkle branches, version, nbits,
    // ntime and a final flag.
    ASSERT_EQ(json_array_size(p), 9u);
    EXPECT_EQ(json_string_value(json_array_get(p, 0)), job.id);
    // The miner byte-swaps each 4-byte group of the sent previous hash, and reads version,
    // nbits and ntime as big-endian numbers.
    auto sent_prev = bytes(json_string_value(json_array_get(p, 1)));
    // Rebuilds the 80-byte header the way a miner lays it out. Bytes 0–3 hold the version, 4–35
    // the previous hash, 36–67 the merkle root, 68–71 ntime, 72–75 nbits and 76–79 the nonce, with
    // every number little-endian.
    std::array<uint8_t, 80> miner{};
    uint32_t version = std::stoul(json_string_value(json_array_get(p, 5)), nullptr, 16);
    uint32_t nbits = std::stoul(json_string_value(json_array_get(p, 6)), nullptr, 16);
    uint32_t ntime = std::stoul(json_string_value(json_array_get(p, 7)), nullptr, 16);
    for (int i = 0; i < 4; i++) miner[i] = static_cast<uint8_t>(version >> (8 * i));
    for (int w = 0; w < 8; w++)
      for (int b = 0; b < 4; b++) miner[4 + 4 * w + b] = sent_prev[4 * w + 3 - b];
    std::vector<uint8_t> coinbase = bytes(json_string_value(json_array_get(p, 2)));
    coinbase.insert(coinbase.end(), extranonce1.begin(), extranonce1.end());
    coinbase.insert(coinbase.end(), extranonce2.begin(), extranonce2.end());
    auto coinb2 = bytes(json_string_value(json_array_get(p, 3)));
    coinbase.insert(coinbase.end(), coinb2.begin(), coinb2.end());
    // The whole coinbase, extranonces included, goes into coinb1, and empty extranonces are passed
    // below. So pepew_merkle_root hashes exactly the bytes the miner assembled, plus the sent
    // branches.
    pepew_job branches_only;
    branches_only.coinb1 = coinbase;
    for (size_t i = 0; i < json_array_size(json_array_get(p, 4)); i++) {
      auto b = bytes(json_string_value(json_array_get(json_array_get(p, 4), i)));
      branches_only.branches.emplace_back();
      std::copy(b.begin(), b.end(), branches_only.branches.back().begin());
    }
    auto root_bytes = pepew_merkle_root(branches_only, {}, {});
    std::copy(root_bytes.begin(), root_bytes.end(), miner.begin() + 36);
    for (int i = 0; i < 4; i++) {
      miner[68 + i] = static_cast<uint8_t>(ntime >> (8 * i));
      miner[72 + i] = static_cast<uint8_t>(nbits >> (8 * i));
      // Any fixed nonce works, as long as the same one is passed to pepew_build_header below.
      miner[76 + i] = static_cast<uint8_t>(0x01020304u >> (8 * i));
    }
    EXPECT_EQ(miner, pepew_build_header(job, extranonce1, extranonce2, ntime, 0x01020304u)) << round;
    // The ninth parameter must be JSON true.
    EXPECT_TRUE(json_is_true(json_array_get(p, 8)));
  }
}

TEST(PoolPepewJob, CoinbaseCarriesTheHeightWhereMinersLookForIt) {
  // Miners find the run of ff bytes of the input index after byte 32, then a script length and a
  // 3-byte height push.
  std::mt19937_64 rng(3);
  // The height 0x0a1b2c has three significant bytes, so it must travel as a 3-byte push.
  pepew_job job = make_pepew_job("1", rng, 0x0a1b2c, 8, 1, true);
  const auto& c = job.coinb1;
  size_t p = 32;
  while (p < c.size() && c[p] != 0xff) p++;
  while (p < c.size() && c[p] == 0xff) p++;
  // Makes sure the length byte and the three height bytes all lie inside coinb1 before they are
  // read.
  ASSERT_LT(p + 4, c.size());
  EXPECT_EQ(c[p + 1], 3);
  // The height is read little-endian: 0x2c, 0x1b, 0x0a.
  EXPECT_EQ(c[p + 2] | c[p + 3] << 8 | c[p + 4] << 16, 0x0a1b2c);
  // The script length covers the height push, the extranonces and the tag in coinb2.
  EXPECT_EQ(c[p], 4 + 1 + 8 + 1 + job.coinb2[0]);
}

TEST(PoolXelJob, NotifyCarriesUnpaddedTimestampAndTheWorkHash) {
  std::mt19937_64 rng(1);
  // The timestamp is passed as a hex literal so the expected text below can be compared directly.
  xel_job job = make_xel_job("3", rng, 0x18c3a8f2e11, false);
  json_ptr root = parse(xel_notify_line(job));
  ASSERT_TRUE(root);
  json_t* p = json_object_get(root.get(), "params");
  // The timestamp is written as hex without leading zeros.
  EXPECT_STREQ(json_string_value(json_array_get(p, 1)), "18c3a8f2e11");
  EXPECT_EQ(json_string_value(json_array_get(p, 2)), to_hex(job.work_hash.data(), 32));
  EXPECT_STREQ(json_string_value(json_array_get(p, 3)), "xel/v3");
  // The fifth parameter is JSON false for this job.
  EXPECT_TRUE(json_is_false(json_array_get(p, 4)));
}

TEST(PoolSetDifficulty, EachDialectWritesItsOwnNumber) {
  struct row {
    double value;
    pool_dialect dialect;
    htn_style style;
    diff_style format;
    const char* line;
  };
  // The rows show each format. Go style prints 1e-07, MiningCore always shows a fraction (4.0),
  // and pepepow omits the jsonrpc field. Xelis writes whole numbers, with 15000.4 becoming 15000
  // and 0.001 becoming 1.
  const row rows[] = {
      {1e-7, pool_dialect::htn, htn_style::bridge, diff_style::go,
       "{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[1e-07]}"},
      {4, pool_dialect::htn, htn_style::miningcore, diff_style::miningcore,
       "{\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[4.0],\"id\":null}"},
      {0.5, pool_dialect::pepepow, htn_style::bridge, diff_style::go,
       "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[0.5]}"},
      {15000.4, pool_dialect::xelis, htn_style::bridge, diff_style::go,
       "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[15000]}"},
      {0.001, pool_dialect::xelis, htn_style::bridge, diff_style::go,
       "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[1]}"},
  };
  for (const auto& r : rows) EXPECT_EQ(set_difficulty_line(r.value, r.dialect, r.style, r.format), r.line);
}
