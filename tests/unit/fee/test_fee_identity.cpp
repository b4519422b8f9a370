// Fee identity, worker tag, URL host/port parsing and the build settings with their overrides.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fee/fee_config.h"
#include "fee/fee_identity.h"

namespace {

TEST(FeeWorkerTag, Table) {
  struct row {
    const char* user;
    const char* tag;
  } rows[] = {
      {"hoosat:qabc.rig1", "rig1_DF"},
      {"hoosat:qabc.worker-01/x", "worker-01x_DF"},
      {"hoosat:qabc.a.b.last_one", "last_one_DF"},
      {"hoosat:qabc.abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop_DF"},
      {"hoosat:qabc.!!a!!b!!c!!d!!e!!f!!g!!h!!i!!j!!k!!l!!m!!n!!o!!p!!q", "abcdefghijklmnop_DF"},
      // Nothing usable after the dot, no dot, or empty: three letters from the seed (0 -> "AAM").
      {"hoosat:qabc.", "AAM_DF"},
      {"hoosat:qabc.///", "AAM_DF"},
      {"hoosat:qabc", "AAM_DF"},
      {"", "AAM_DF"},
  };
  for (const row& r : rows) EXPECT_EQ(fee_worker_tag(r.user, 0), r.tag) << r.user;
}

TEST(FeeWorkerTag, RandomLettersFollowTheSeed) {
  EXPECT_EQ(fee_worker_tag("x", 1), "quZ_DF");
  EXPECT_EQ(fee_worker_tag("x", 0xdeadbeef), "tti_DF");
}

TEST(FeeIdentity, JoinsAndCutsTo255) {
  EXPECT_EQ(fee_identity("hoosat:qdev", "rig_DF"), "hoosat:qdev.rig_DF");
  std::string long_address(300, 'a');
  std::string id = fee_identity(long_address, "rig_DF");
  EXPECT_EQ(id.size(), 255u);
  EXPECT_EQ(id, long_address.substr(0, 255));
}

TEST(FeeUrl, HostAndPort) {
  struct row {
    const char* url;
    bool ok;
    const char* host;
    int port;
  } rows[] = {
      {"stratum+tcp://pool.example:5555", true, "pool.example", 5555},
      {"stratum+tcps://10.0.0.1:443/path", true, "10.0.0.1", 443},
      {"https://list.example:443/strata.txt", true, "list.example", 443},
      {"stratum+tcp://[::1]:3333", true, "::1", 3333},
      {"stratum+tcp://pool.example", false, "", 0},           // no port
      {"pool.example:5555", false, "", 0},                    // no scheme
      {"stratum+tcp://pool.example:12345678", false, "", 0},  // port text too long
      {"stratum+tcp://pool.example:55x5", false, "", 0},      // not a number
      {"stratum+tcp://pool.example:0", false, "", 0},
      {"stratum+tcp://pool.example:70000", false, "", 0},
      {"stratum+tcp://:5555", false, "", 0},
      {"stratum+tcp://[::1]3333", false, "", 0},
  };
  for (const row& r : rows) {
    std::string host;
    int port = 0;
    EXPECT_EQ(parse_url_host_port(r.url, host, port), r.ok) << r.url;
    if (r.ok) {
      EXPECT_EQ(host, r.host) << r.url;
      EXPECT_EQ(port, r.port) << r.url;
    }
  }
  std::string long_host = "stratum+tcp://" + std::string(256, 'h') + ":1";
  std::string host;
  int port = 0;
  EXPECT_FALSE(parse_url_host_port(long_host, host, port));
}

TEST(FeeConfig, DefaultsAreEmptyAndOverridesApply) {
  fee_config none = load_fee_config([](const char*) -> const char* { return nullptr; });
  EXPECT_TRUE(none.address_hoosat.empty());
  EXPECT_TRUE(none.address_pepepow.empty());
  EXPECT_TRUE(none.address_pepepow_test.empty());
  EXPECT_TRUE(none.address_xelis.empty());
  EXPECT_EQ(none.pepepow_keepalive_s, 180);
  EXPECT_EQ(none.xelis_keepalive_s, 120);
  EXPECT_EQ(none.window_limit_s, 1800);

  std::map<std::string, std::string> env = {
      {"VEK_FEE_ADDRESS_HOOSAT", "hoosat:qdev"},
      {"VEK_FEE_URL_HOOSAT", "stratum+tcp://127.0.0.1:4000"},
      {"VEK_FEE_LIST_URL", "https://127.0.0.1/"},
      {"VEK_FEE_CA_FILE", "/tmp/ca.pem"},
      {"VEK_FEE_PEPEPOW_KEEPALIVE", "2"},
      {"VEK_FEE_XELIS_KEEPALIVE", "-5"},  // refused: keeps the default
      {"VEK_FEE_WINDOW_LIMIT", "3x"},     // refused
  };
  fee_config c = load_fee_config([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(c.address_hoosat, "hoosat:qdev");
  EXPECT_EQ(c.url_hoosat, "stratum+tcp://127.0.0.1:4000");
  EXPECT_EQ(c.list_base, "https://127.0.0.1:443");
  EXPECT_EQ(c.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(c.pepepow_keepalive_s, 2);
  EXPECT_EQ(c.xelis_keepalive_s, 120);
  EXPECT_EQ(c.window_limit_s, 1800);
}

}  // namespace
