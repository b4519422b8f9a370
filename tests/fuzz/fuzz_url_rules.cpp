// Pool URLs as the user gives them (-o lists, -O backups, --rpc-url, the user name): credentials
// come out, the stored URL never carries the password, and every piece stays within its bounds.
#include <string>
#include <vector>

#include "core/url_rules.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

namespace {

void check_pool_url(const pool_url& result) {
  if (result.has_password) FUZZ_CHECK(result.has_user);
  if (result.status != url_check::ok || !result.has_password || result.password == "x") return;
  FUZZ_CHECK(result.url.find(result.userpass + "@") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> pieces = split_url_list(text);
  for (const std::string& piece : pieces) {
    FUZZ_CHECK(!piece.empty());
    FUZZ_CHECK(piece.find_first_of(" ,") == std::string::npos);
    const pool_url primary = parse_primary_url(piece);
    check_pool_url(primary);
    if (primary.status == url_check::ok) FUZZ_CHECK(has_accepted_scheme(primary.url));
  }
  check_pool_url(parse_backup_url(text));

  std::string rpc;
  if (rpc_url_from_argument(text, &rpc)) FUZZ_CHECK(!rpc.empty() && rpc.size() <= 255);

  std::string wallet, worker;
  split_user_name(text, &wallet, &worker);
  FUZZ_CHECK(wallet.size() <= 127 && worker.size() <= 31);
  return 0;
}
