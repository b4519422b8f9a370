// The bridge rewards query: HTTP GET, reply accounting and the BLUE / RED lines.
#include "net/rewards.h"

#include <curl/curl.h>
#include <jansson.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/thread_annotations.h"
#include "core/handles.h"
#include "core/log.h"
#include "net/resolver.h"

namespace {

// 4 << 20 is 4,194,304 bytes. collect_body refuses any chunk that would take the body past this
// limit, so an oversized reply ends as a curl write error that fetch logs.
constexpr size_t max_body_bytes = 4 << 20;  // a 400-entry reply is far smaller

// This is the state for one (base, address, worker) key. query_rewards replaces the whole struct
// when any of the three changes, so totals and remembered hashes never mix between keys.
// seen_hashes gives the lookup and hash_order holds the same strings in eviction order.
struct rewards_cache {
  std::string base, address, worker;
  std::unordered_set<std::string> seen_hashes;
  std::deque<std::string> hash_order;  // seen_hashes, oldest first
  rewards_totals totals;
};

// Remembers hash; false when it was already known. Only the newest rewards_remembered_hashes stay
// known, so whatever a bridge sends, the memory it takes is bounded.
bool remember_hash(rewards_cache& known, const std::string& hash) {
  // A duplicate makes insert report false, and both containers stay as they were.
  if (!known.seen_hashes.insert(hash).second) return false;
  known.hash_order.push_back(hash);
  // Example: with 4096 already remembered, the 4097th new hash evicts the oldest from both
  // containers. That evicted hash would count as new again if a later reply carried it.
  if (known.hash_order.size() > rewards_remembered_hashes) {
    known.seen_hashes.erase(known.hash_order.front());
    known.hash_order.pop_front();
  }
  return true;
}

// The query runs on one statistics thread at a time; the lock only protects the test accessors.
annotated_mutex cache_lock;
rewards_cache cache GUARDED_BY(cache_lock);

// This is the libcurl write callback, which gets size * count bytes per call. Returning fewer
// bytes than given makes libcurl stop the transfer. Example: with 4,194,000 bytes held, a
// 16,384-byte chunk would make 4,210,384, so it returns 0 and appends nothing.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t bytes = size * count;
  if (body->size() + bytes > max_body_bytes) return 0;  // aborts the transfer
  body->append(data, bytes);
  return bytes;
}

// Returns the value of the first of names present in object, so that both camelCase and PascalCase
// keys are accepted. Returns nullptr when none of them is present.
const json_t* first_member(const json_t* object, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const json_t* value = json_object_get(object, name);
    if (value != nullptr) return value;
  }
  return nullptr;
}

// Absent, real, string and other non-integer values all count as 0.
int64_t integer_or_zero(const json_t* value) {
  return json_is_integer(value) ? static_cast<int64_t>(json_integer_value(value)) : 0;
}

void api_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The message is cut to fit the 512-byte buffer, because vsnprintf truncates. The format attribute
// above lets the compiler check the arguments against the format.
void api_error(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log_printf(LOG_ERR, "[Rewards] API error: %s", text);
}

// Counts the new hashes of one reply; -1 (logged) when the reply is not a JSON array.
int account_reply(const std::string& body) REQUIRES(cache_lock) {
  json_error_t error;
  json_ref root(json_loadb(body.data(), body.size(), 0, &error));
  if (!root) {
    api_error("json parse error: %s at line %d col %d", error.text, error.line, error.column);
    return -1;
  }
  // Both failures return before any entry is read, so the totals are untouched.
  if (!json_is_array(root.get())) {
    api_error("json is not an array");
    return -1;
  }
  int fresh = 0;
  size_t index;
  json_t* entry;
  json_array_foreach(root.get(), index, entry) {
    if (!json_is_object(entry)) continue;
    const json_t* hash = first_member(entry, {"minedBlueHash", "MinedBlueHash"});
    // The length check comes before remember_hash, so an overlong string never enters the bounded
    // memory.
    if (!json_is_string(hash) || json_string_length(hash) > rewards_max_hash_chars) continue;
    int64_t atoms = integer_or_zero(first_member(entry, {"rewardAtoms", "RewardAtoms"}));
    int64_t paid =
        integer_or_zero(first_member(entry, {"paidAt", "PaidAt", "paidAtMS", "PaidAtMS"}));
    // atoms and paid are read first but count only for a hash seen for the first time. A reply
    // that repeats earlier entries therefore returns 0 and leaves the totals as they were.
    if (!remember_hash(cache, json_string_value(hash))) continue;
    // A zero or negative reward adds no atoms, but the block still counts as blue.
    if (atoms > 0) cache.totals.lifetime_atoms += static_cast<uint64_t>(atoms);
    cache.totals.lifetime_blue++;
    // Keeps the maximum, so the order of entries in the reply does not matter.
    if (paid > cache.totals.lifetime_last_paid) cache.totals.lifetime_last_paid = paid;
    fresh++;
  }
  return fresh;
}

// The body is appended into the caller's string, so after a failure it may hold a partial reply.
// The options pin the request to IPv4 and to http/https, and turn off redirects, so a 3xx answer
// fails the status check. NOSIGNAL keeps the time-outs from using signals.
bool fetch(const std::string& url, const std::string& resolve_entry, std::string& body) {
  curl_handle curl(curl_easy_init());
  if (!curl) {
    api_error("curl_easy_init failed");
    return false;
  }
  curl_list resolve;
  if (!resolve_entry.empty()) resolve.reset(curl_slist_append(nullptr, resolve_entry.c_str()));
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "zev-ezove/1.0");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, rewards_total_timeout_s);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, rewards_connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // The entry has the form "host:port:address". It makes libcurl connect to the address found by
  // resolve_host instead of looking the name up itself.
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    api_error("curl perform error: %s", curl_easy_strerror(rc));
    return false;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // At most 200 bytes of the body go into the log. Example: a 404 with a 1000-byte body shows
    // its first 200 bytes.
    int shown = static_cast<int>(body.size() < 200 ? body.size() : 200);
    api_error("http %ld body: %.*s", status, shown, body.c_str());
    return false;
  }
  return true;
}

void print_lines(uint32_t fresh, uint32_t solved, bool with_worker) REQUIRES(cache_lock) {
  const rewards_totals& t = cache.totals;
  // Rewards are converted at 100,000,000 atoms per coin: 250,000,000 atoms gives 2.50000000, and
  // with 2 blue blocks the average is 1.25000000.
  long double total = static_cast<long double>(t.lifetime_atoms) / 100000000.0L;
  long double average = t.lifetime_blue > 0 ? total / t.lifetime_blue : 0.0L;
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string age = rewards_age_text(now_ms, t.lifetime_last_paid);
  log_printf(
      LOG_INFO,
      "\33[01;37m[REWARDS] \33[38;5;33mBLUE (lifetime): %u blocks | total: %.8Lf | avg: %.8Lf | "
      "last: %s ago | +%u new",
      t.lifetime_blue, total, average, age.c_str(), fresh);
  if (!with_worker) return;
  // RED is the count of solved blocks not paid as blue, floored at 0. Example: solved 10 and blue
  // 7 give red 3, 30.0% and 70.0%. Blue 12 against solved 10 gives red 0 and a blue share of
  // 120.0%.
  uint32_t red = solved > t.lifetime_blue ? solved - t.lifetime_blue : 0;
  double red_share = solved > 0 ? red * 100.0 / solved : 0;
  double blue_share = solved > 0 ? t.lifetime_blue * 100.0 / solved : 0;
  log_printf(
      LOG_INFO,
      "\33[01;37m[REWARDS] \33[31mRED (inferred): %u\33[01;37m (solved & submitted=%u, blue=%u, "
      "unpaid/solved=%.1f%%, blue/solved=%.1f%%)",
      red, solved, t.lifetime_blue, red_share, blue_share);
}

}  // namespace

void query_rewards(const char* base_url, const char* address, const char* worker, int limit,
                   uint32_t solved) {
  if (base_url == nullptr || address == nullptr || *base_url == '\0' || *address == '\0') {
    log_printf(LOG_ERR, "[Rewards] invalid config");
    return;
  }
  // The three key parts are cut to 255, 127 and 63 characters. A null worker becomes empty, which
  // means no worker parameter and no RED line.
  std::string base = std::string(base_url).substr(0, 255);
  std::string addr = std::string(address).substr(0, 127);
  std::string work_name = std::string(worker ? worker : "").substr(0, 63);
  // The lock is held through the whole query, network fetch included (up to
  // rewards_total_timeout_s), so the test accessors wait for it.
  mutex_lock guard(cache_lock);
  if (base != cache.base || addr != cache.address || work_name != cache.worker) {
    cache = rewards_cache{};
    cache.base = base;
    cache.address = addr;
    cache.worker = work_name;
  }
  std::string url = build_rewards_url(base, addr, work_name, limit);
  if (url.empty()) {
    log_printf(LOG_ERR, "[Rewards] failed building URL");
    return;
  }
  // Our own resolver first; without an answer libcurl resolves the name itself.
  rewards_endpoint endpoint;
  std::string resolve_entry;
  // Literal IPv4 hosts and bracketed IPv6 hosts skip DNS. endpoint.host[0] is read only after
  // split_rewards_base succeeded, and that success guarantees a non-empty host.
  if (split_rewards_base(base, endpoint) && !is_dotted_ipv4(endpoint.host) &&
      endpoint.host[0] != '[') {
    if (auto ip = resolve_host(endpoint.host))
      resolve_entry = endpoint.host + ":" + std::to_string(endpoint.port) + ":" + *ip;
  }
  std::string body;
  if (!fetch(url, resolve_entry, body)) return;
  int fresh = account_reply(body);
  if (fresh < 0) return;
  print_lines(static_cast<uint32_t>(fresh), solved, !work_name.empty());
}

// This runs the same accounting and printing as query_rewards, without the network and without any
// key change.
int rewards_take_reply(const std::string& body, uint32_t solved, bool with_worker) {
  mutex_lock guard(cache_lock);
  int fresh = account_reply(body);
  if (fresh >= 0) print_lines(static_cast<uint32_t>(fresh), solved, with_worker);
  return fresh;
}

rewards_totals current_rewards_totals() {
  mutex_lock guard(cache_lock);
  return cache.totals;
}

void reset_rewards_state() {
  mutex_lock guard(cache_lock);
  cache = rewards_cache{};
}
