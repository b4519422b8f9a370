// The node client's reading of node messages and node URLs: values checked, hostile text refused.
#include <gtest/gtest.h>

#include <string>

#include "net/xelis_node.h"
#include "net/xelis_node_messages.h"

namespace {

std::string work_hex(size_t digits, char fill = 'a') { return std::string(digits, fill); }

TEST(XelisNodeMessages, ClassifiesNodeReplies) {
  struct row {
    const char* what;
    std::string text;
    node_message_kind kind;
  };
  const std::string work = work_hex(224);
  const std::vector<row> table = {
      {"subscribe confirmed", R"({"id":100,"jsonrpc":"2.0","result":true})",
       node_message_kind::subscribe_answer},
      {"event on the subscription id",
       R"({"id":100,"jsonrpc":"2.0","result":{"event":"new_block","height":5}})",
       node_message_kind::subscription_event},
      {"template", R"({"id":200,"result":{"template":"00ff","difficulty":"15000","height":45}})",
       node_message_kind::block_template},
      {"template not hex", R"({"id":200,"result":{"template":"00\"}","difficulty":"1"}})",
       node_message_kind::bad_template},
      {"template of odd length", R"({"id":200,"result":{"template":"abc"}})",
       node_message_kind::bad_template},
      {"template too long", "{\"id\":200,\"result\":{\"template\":\"" + work_hex(4096) + "\"}}",
       node_message_kind::bad_template},
      {"miner work", "{\"id\":201,\"result\":{\"miner_work\":\"" + work + "\"}}",
       node_message_kind::miner_work},
      {"miner work 223 digits",
       "{\"id\":201,\"result\":{\"miner_work\":\"" + work_hex(223) + "\"}}",
       node_message_kind::bad_miner_work},
      {"miner work 226 digits",
       "{\"id\":201,\"result\":{\"miner_work\":\"" + work_hex(226) + "\"}}",
       node_message_kind::bad_miner_work},
      {"miner work not hex",
       "{\"id\":201,\"result\":{\"miner_work\":\"" + work_hex(224, 'g') + "\"}}",
       node_message_kind::bad_miner_work},
      {"miner work missing", R"({"id":201,"result":{"difficulty":"1"}})",
       node_message_kind::bad_miner_work},
      {"miner work reply without object", R"({"id":201,"result":true})",
       node_message_kind::ignored},
      {"block accepted", R"({"id":202,"result":true})", node_message_kind::submit_answer},
      {"block refused with error", R"({"id":202,"error":{"code":-1,"message":"bad"}})",
       node_message_kind::submit_answer},
      {"error on another id", R"({"id":200,"error":{"code":-1,"message":"no"}})",
       node_message_kind::rpc_error},
      {"unknown id", R"({"id":7,"result":1})", node_message_kind::unknown_id},
      {"method notification", R"({"jsonrpc":"2.0","method":"new_block","params":{}})",
       node_message_kind::new_block_method},
      {"broken event text", R"({"id":100,"result":{"event":"new_block",)",
       node_message_kind::subscribe_event},
      {"garbage", "\x01\x02not json", node_message_kind::unparsable},
      {"array", "[1,2]", node_message_kind::unparsable},
      {"duplicate keys", R"({"id":100,"id":201,"result":true})", node_message_kind::unparsable},
  };
  for (const row& r : table) EXPECT_EQ(parse_node_message(r.text).kind, r.kind) << r.what;
}

TEST(XelisNodeMessages, ReadsTemplateAndWorkValues) {
  node_message t = parse_node_message(
      R"({"id":200,"result":{"template":"00ff","difficulty":"15000","height":45,"topoheight":44,"algorithm":"xel/v2"}})");
  ASSERT_EQ(t.kind, node_message_kind::block_template);
  EXPECT_EQ(t.template_text, "00ff");
  ASSERT_TRUE(t.difficulty);
  EXPECT_DOUBLE_EQ(*t.difficulty, 15000);
  EXPECT_EQ(t.height.value_or(0), 45u);
  EXPECT_EQ(t.topoheight.value_or(0), 44u);
  EXPECT_EQ(t.algorithm, "xel/v2");

  std::string work;
  for (int i = 0; i < 112; i++) work += i < 16 ? "0f" : "00";
  node_message w = parse_node_message("{\"id\":201,\"result\":{\"miner_work\":\"" + work +
                                      "\",\"difficulty\":2.5}}");
  ASSERT_EQ(w.kind, node_message_kind::miner_work);
  EXPECT_EQ(w.miner_work[0], 0x0f);
  EXPECT_EQ(w.miner_work[16], 0x00);
  EXPECT_DOUBLE_EQ(w.difficulty.value_or(0), 2.5);
  EXPECT_FALSE(w.height);

  node_message short_work =
      parse_node_message("{\"id\":201,\"result\":{\"miner_work\":\"" + work_hex(222) + "\"}}");
  EXPECT_EQ(short_work.miner_work_decoded, 111u);
  EXPECT_TRUE(parse_node_message(R"({"id":201,"result":{}})").miner_work_missing);
}

TEST(XelisNodeMessages, DifficultyForms) {
  struct row {
    const char* text;
    bool valid;
    double value;
  };
  const std::vector<row> table = {
      {"15000", true, 15000}, {"1.5e3", true, 1500}, {"0", true, 0},
      {"-4", false, 0},       {"1e999", false, 0},   {"nan", false, 0},
      {"12abc", false, 0},    {"", false, 0},        {"0x10", false, 0}};
  for (const row& r : table) {
    std::optional<double> d = node_difficulty_value(r.text);
    EXPECT_EQ(d.has_value(), r.valid) << r.text;
    if (r.valid && d) {
      EXPECT_DOUBLE_EQ(*d, r.value) << r.text;
    }
  }
  EXPECT_FALSE(
      parse_node_message(R"({"id":200,"result":{"template":"00","difficulty":true}})").difficulty);
  EXPECT_FALSE(parse_node_message(R"({"id":200,"result":{"template":"00","height":-1}})").height);
}

TEST(XelisNodeMessages, NodeTextIsMadePrintableAndBounded) {
  node_message m = parse_node_message(R"({"id":200,"error":{"message":"bad\u001b[31m\nthing"}})");
  EXPECT_EQ(m.error_text, "bad?[31m?thing");
  node_message long_text =
      parse_node_message("{\"id\":200,\"error\":{\"message\":\"" + std::string(5000, 'm') + "\"}}");
  EXPECT_EQ(long_text.error_text.size(), node_max_shown_text);
  node_message algo =
      parse_node_message("{\"id\":200,\"result\":{\"template\":\"00\",\"algorithm\":\"" +
                         std::string(100, 'a') + "\"}}");
  EXPECT_EQ(algo.algorithm.size(), node_max_algorithm_chars);
}

TEST(XelisNodeUrl, NormalisesToWebsocketUrls) {
  struct row {
    const char* given;
    const char* expected;  // nullptr: refused
  };
  const std::vector<row> table = {
      {"http://node.example:8080", "ws://node.example:8080/json_rpc"},
      {"https://node.example:8443/json_rpc", "wss://node.example:8443/json_rpc"},
      {"ws://node.example:8080/custom", "ws://node.example:8080/custom"},
      {"wss://node.example", "wss://node.example"},
      {"127.0.0.1:8080", "ws://127.0.0.1:8080/json_rpc"},
      {"", nullptr},
  };
  for (const row& r : table) {
    std::optional<std::string> out = xelis_ws_normalize_url(r.given);
    if (!r.expected) {
      EXPECT_FALSE(out) << r.given;
      continue;
    }
    ASSERT_TRUE(out) << r.given;
    EXPECT_EQ(*out, r.expected);
  }
  EXPECT_FALSE(xelis_ws_normalize_url("ws://" + std::string(300, 'h')));
}

TEST(XelisNodeUrl, SplitsHostPortAndPath) {
  struct row {
    const char* url;
    bool valid;
    const char* host;
    int port;
    const char* path;
    bool tls;
  };
  const std::vector<row> table = {
      {"ws://127.0.0.1:8080/json_rpc", true, "127.0.0.1", 8080, "/json_rpc", false},
      {"wss://node.example/json_rpc", true, "node.example", 443, "/json_rpc", true},
      {"ws://node.example", true, "node.example", 80, "/json_rpc", false},
      {"ws://node.example:81/", true, "node.example", 81, "/", false},
      {"ws://node.example:0/", false, "", 0, "", false},
      {"ws://node.example:99999/", false, "", 0, "", false},
      {"ws://node.example:80a/", false, "", 0, "", false},
      {"ws://bad host:80/", false, "", 0, "", false},
      {"ws://:80/", false, "", 0, "", false},
      {"ws://host:80/a b", false, "", 0, "", false},
      {"http://host:80/", false, "", 0, "", false},
  };
  for (const row& r : table) {
    std::optional<node_endpoint> e = xelis_ws_endpoint(r.url);
    EXPECT_EQ(e.has_value(), r.valid) << r.url;
    if (!e || !r.valid) continue;
    EXPECT_EQ(e->host, r.host);
    EXPECT_EQ(e->port, r.port);
    EXPECT_EQ(e->path, r.path);
    EXPECT_EQ(e->tls, r.tls);
  }
}

}  // namespace
