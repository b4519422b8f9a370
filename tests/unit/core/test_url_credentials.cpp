// Pool URLs as shown to people: the credentials part goes, everything else stays.
#include <gtest/gtest.h>

#include "core/url_rules.h"

TEST(UrlWithoutCredentials, Table) {
  struct row {
    const char* url;
    const char* shown;
  } rows[] = {
      {"stratum+tcp://wallet.rig:x@pool.example:5555", "stratum+tcp://pool.example:5555"},
      {"stratum+tcps://user@pool.example:5555", "stratum+tcps://pool.example:5555"},
      {"stratum+tcp://pool.example:5555", "stratum+tcp://pool.example:5555"},
      {"ws://node.example:8080/json_rpc?x=a@b", "ws://node.example:8080/json_rpc?x=a@b"},
      {"a:b@c:1", "c:1"},
      {"", ""},
  };
  for (const row& r : rows) EXPECT_EQ(url_without_credentials(r.url), r.shown) << r.url;
}
