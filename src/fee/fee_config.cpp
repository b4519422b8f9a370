// Build settings of the fee with their environment overrides.
#include "fee/fee_config.h"

#include <cstdlib>
#include <string>

#include "fee/fee_build_settings.h"

namespace {

std::string url_for(const char* scheme, const char* host, int port) {
  if (host[0] == '\0') return {};
  return std::string(scheme) + host + ":" + std::to_string(port);
}

void override_text(const std::function<const char*(const char*)>& lookup, const char* name,
                   std::string& value) {
  if (const char* v = lookup(name)) value = v;
}

void override_positive(const std::function<const char*(const char*)>& lookup, const char* name,
                       int& value) {
  const char* v = lookup(name);
  if (!v || !*v) return;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end == '\0' && n > 0 && n <= 86400) value = static_cast<int>(n);
}

}  // namespace

fee_config load_fee_config(const std::function<const char*(const char*)>& lookup) {
  fee_config c;
  c.address_hoosat = VEK_FEE_ADDRESS_HOOSAT;
  c.address_pepepow = VEK_FEE_ADDRESS_PEPEPOW;
  c.address_pepepow_test = VEK_FEE_ADDRESS_PEPEPOW_TEST;
  c.address_xelis = VEK_FEE_ADDRESS_XELIS;
  c.url_hoosat = url_for("stratum+tcps://", VEK_FEE_HOST_HOOSAT, 5554);
  c.url_pepepow = url_for("stratum+tcps://", VEK_FEE_HOST_PEPEPOW, 13432);
  c.url_pepepow_test = url_for("stratum+tcp://", VEK_FEE_HOST_PEPEPOW_TEST, 3095);
  c.url_xelis = url_for("stratum+tcps://", VEK_FEE_HOST_XELIS, 5177);
  c.list_base = url_for("https://", VEK_FEE_LIST_HOST, 443);

  override_text(lookup, "VEK_FEE_ADDRESS_HOOSAT", c.address_hoosat);
  override_text(lookup, "VEK_FEE_ADDRESS_PEPEPOW", c.address_pepepow);
  override_text(lookup, "VEK_FEE_ADDRESS_PEPEPOW_TEST", c.address_pepepow_test);
  override_text(lookup, "VEK_FEE_ADDRESS_XELIS", c.address_xelis);
  override_text(lookup, "VEK_FEE_URL_HOOSAT", c.url_hoosat);
  override_text(lookup, "VEK_FEE_URL_PEPEPOW", c.url_pepepow);
  override_text(lookup, "VEK_FEE_URL_PEPEPOW_TEST", c.url_pepepow_test);
  override_text(lookup, "VEK_FEE_URL_XELIS", c.url_xelis);
  override_text(lookup, "VEK_FEE_LIST_URL", c.list_base);
  override_text(lookup, "VEK_FEE_CA_FILE", c.ca_file);
  override_positive(lookup, "VEK_FEE_PEPEPOW_KEEPALIVE", c.pepepow_keepalive_s);
  override_positive(lookup, "VEK_FEE_XELIS_KEEPALIVE", c.xelis_keepalive_s);
  override_positive(lookup, "VEK_FEE_WINDOW_LIMIT", c.window_limit_s);
  override_positive(lookup, "VEK_FEE_JOB_POLL_MS", c.job_poll_ms);
  // A trailing "/" would double up with the list path.
  while (!c.list_base.empty() && c.list_base.back() == '/') c.list_base.pop_back();
  size_t host_start = c.list_base.find("://");
  if (!c.list_base.empty() && host_start != std::string::npos &&
      c.list_base.find(':', host_start + 3) == std::string::npos)
    c.list_base += ":443";
  return c;
}

const fee_config& fee_settings() {
  static const fee_config config = load_fee_config([](const char* n) { return std::getenv(n); });
  return config;
}
