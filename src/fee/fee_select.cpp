// Fee pool selection: download the candidate list over HTTPS, time a TCP connect to each candidate,
// keep those that answer subscribe, and pick the fastest.
#include "fee/fee_select.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "core/handles.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "fee/fee_config.h"
#include "fee/fee_identity.h"
#include "fee/fee_threads.h"
#include "net/failover.h"
#include "net/resolver.h"
#include "net/session.h"
#include "net/transport.h"

namespace {

constexpr size_t max_list_bytes = 64 * 1024;  // a list of pool URLs; anything bigger is not one
constexpr long list_timeout_seconds = 30;
constexpr int latency_connect_timeout_ms = 5000;
constexpr int unmeasured_best = 1000000;

// The buffer fits either address family. *ipv4 is true only for a dotted IPv4 literal.
bool is_ip_literal(const std::string& host, bool* ipv4) {
  unsigned char buffer[sizeof(in6_addr)];
  *ipv4 = inet_pton(AF_INET, host.c_str(), buffer) == 1;
  return *ipv4 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  // Returning less than was delivered makes curl end the transfer with an error, so a body over 64
  // KiB yields no list at all.
  if (body->size() + n > max_list_bytes) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}


bool allowed_candidate_scheme(const std::string& url) {
  // rfind at position 0 is a prefix test. Candidates with any other scheme are skipped.
  return url.rfind("stratum+tcp://", 0) == 0 || url.rfind("stratum+tcps://", 0) == 0;
}

std::string selection_identity() {
  if (settings.opt_vek) return fee_user;
  if (settings.pepepow_mode) return pepepow_fee_identity(settings.user);
  return xelis_fee_identity();
}

}  // namespace

// "a\r\n  #b\nc" gives "a" and "c". Leading blanks are dropped, trailing ones kept, and the empty
// piece between '\r' and '\n' is skipped.
std::vector<std::string> parse_candidate_list(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Using <= reads a last line that has no line end. After a final newline pos equals the size,
  // one empty line is seen, and the loop ends.
  while (pos <= body.size()) {
    size_t end = body.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(pos, end - pos);
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] != '#') out.push_back(line.substr(first));
    pos = end + 1;
  }
  return out;
}

// The strict comparison keeps the earliest candidate on ties. Returns -1 when no candidate is
// good.
int pick_best_candidate(const std::vector<int>& latency_ms, const std::vector<bool>& good) {
  int best = -1;
  int best_latency = unmeasured_best;
  for (size_t i = 0; i < latency_ms.size() && i < good.size(); i++) {
    if (!good[i]) continue;
    if (latency_ms[i] < best_latency) {
      best_latency = latency_ms[i];
      best = static_cast<int>(i);
    }
  }
  return best;
}

std::optional<std::string> fetch_candidate_list(const std::string& url, const std::string& ca_file,
                                                const std::string& resolve_entry) {
  curl_handle curl(curl_easy_init());
  if (!curl) return std::nullopt;
  curl_list resolve;
  if (!resolve_entry.empty()) resolve.reset(curl_slist_append(nullptr, resolve_entry.c_str()));
  std::string body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only HTTPS is allowed and redirects are not followed. FAILONERROR turns an HTTP error status
  // into a failed perform, and NOSIGNAL keeps curl's time-outs from relying on signals.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, list_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // The pin makes curl connect to the address resolve_host returned instead of looking the host up
  // again.
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    log_printf(LOG_WARNING, "DevFee candidate list %s: %s", url.c_str(), curl_easy_strerror(rc));
    return std::nullopt;
  }
  // An empty list counts as a failure, just like a transfer error.
  if (body.empty()) return std::nullopt;
  return body;
}

int measure_connect_latency(const std::string& ipv4, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  timeval start{}, end{};
  gettimeofday(&start, nullptr);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // A non-blocking connect usually reports EINPROGRESS. An immediate success is timed as it
  // stands.
  if (!connected && errno == EINPROGRESS) {
    // Bounded, so one dead candidate cannot hold up the start for the kernel's connect time-out.
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    connected = poll(&p, 1, latency_connect_timeout_ms) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  gettimeofday(&end, nullptr);
  close(fd);
  if (!connected) return -1;
  // From 10.900000 to 11.050000 this gives 1000 + (-850) = 150 ms. The times come from the wall
  // clock, so a clock step skews the result.
  return static_cast<int>((end.tv_sec - start.tv_sec) * 1000 +
                          (end.tv_usec - start.tv_usec) / 1000);
}

std::optional<std::string> devfee_select_stratum() {
  // Hoosat mining that shares the user's server fetches no list. It takes the current failover
  // URL, falling back to the primary one.
  if (settings.opt_vek && settings.same_stratum) {
    log_printf(LOG_INFO, "\33[07;33mMining DevFee to user stratum");
    std::string url = pool_url_get();
    if (url.empty()) url = settings.primary_url;
    return url;
  }
  log_printf(LOG_INFO, "\33[01;34mFinding Best DevFee Stratum");
  const fee_config& config = fee_settings();
  if (config.list_base.empty()) return std::nullopt;  // this build names no list server
  std::string list_url =
      config.list_base + (settings.pepepow_mode ? "/p-strata.txt" : "/strata.txt");

  std::string host;
  int port = 0;
  // parse_url_host_port demands an explicit port, so list_base must carry one such as ":443" or
  // selection ends here.
  if (!parse_url_host_port(list_url, host, port)) {
    log_printf(LOG_WARNING, "FAILED TO GET DEVFEE CANDIDATE STRATA");
    return std::nullopt;
  }
  std::string resolve_entry;
  bool ipv4 = false;
  if (!is_ip_literal(host, &ipv4)) {
    std::optional<std::string> address = resolve_host(host);
    if (!address) return std::nullopt;
    char entry[512];
    // "host:port:address" is the entry format CURLOPT_RESOLVE expects.
    snprintf(entry, sizeof entry, "%s:%d:%s", host.c_str(), port, address->c_str());
    resolve_entry = entry;
  }
  std::optional<std::string> body = fetch_candidate_list(list_url, config.ca_file, resolve_entry);
  if (!body) return std::nullopt;
  std::vector<std::string> candidates = parse_candidate_list(*body);
  if (candidates.empty()) return std::nullopt;

  const std::string identity = selection_identity();
  std::vector<int> latency(candidates.size(), -1);
  std::vector<bool> good(candidates.size(), false);
  // On shutdown the loop stops early, and candidates not yet reached stay not good.
  for (size_t i = 0; i < candidates.size() && keep_running.load(std::memory_order_relaxed); i++) {
    const std::string& candidate = candidates[i];
    std::string candidate_host;
    int candidate_port = 0;
    if (!allowed_candidate_scheme(candidate) ||
        !parse_url_host_port(candidate, candidate_host, candidate_port))
      continue;
    bool candidate_ipv4 = false;
    std::optional<std::string> address;
    // An IPv6 literal gives no address, so its latency stays -1, but the subscribe test still
    // runs.
    if (is_ip_literal(candidate_host, &candidate_ipv4)) {
      if (candidate_ipv4) address = candidate_host;
    } else {
      address = resolve_host(candidate_host);
    }
    if (address) latency[i] = measure_connect_latency(*address, candidate_port);
    if (settings.opt_debug)
      log_printf(LOG_DEBUG, "Stratum %s latency: %d ms", candidate.c_str(), latency[i]);
    // Each test reuses devfee_ctx, disconnecting it afterwards. Its url is left as the last
    // candidate tried, not the one chosen.
    devfee_ctx.url = candidate;
    if (!stratum_connect(&devfee_ctx, candidate) || !stratum_subscribe(&devfee_ctx, identity)) {
      stratum_disconnect(&devfee_ctx);
      continue;
    }
    if (settings.opt_debug)
      log_printf(LOG_DEBUG, "\33[01;34mDevFee candidate Stratum %s is good", candidate.c_str());
    good[i] = true;
    stratum_disconnect(&devfee_ctx);
  }
  int best = pick_best_candidate(latency, good);
  if (best < 0) return std::nullopt;
  log_printf(LOG_INFO, "\33[01;32mSelected best DevFee Stratum: %s (latency %d ms)",
             candidates[best].c_str(), latency[best]);
  return candidates[best];
}
