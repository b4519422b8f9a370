// What a browser or any client sends to the API port as HTTP: the bounded request parser, and the
// routed answer built from it (status line, headers, body length).
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "monitor/api_http.h"
#include "monitor/http_request.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

namespace {

api_summary_values summary() {
  api_summary_values values;
  values.algo = "hoohashv110";
  values.pool = "stratum+tcp://127.0.0.1:1";
  return values;
}
std::vector<double> thread_rates() { return {1500.0, 2500.0}; }
std::vector<api_gpu_values> gpus() { return {api_gpu_values{}}; }

void check_request(const http_request& r, size_t length) {
  if (r.status == http_parse_status::not_http) {
    FUZZ_CHECK(r.method.empty() && r.target.empty());
    return;
  }
  FUZZ_CHECK(!r.method.empty() && r.method.size() <= 16);
  for (char c : r.method) FUZZ_CHECK(c >= 'A' && c <= 'Z');
  FUZZ_CHECK(!r.target.empty() && r.target[0] == '/' && r.target.size() < http_request_line_max);
  for (char c : r.target) FUZZ_CHECK(c > 0x20 && c < 0x7F);
  if (r.status == http_parse_status::complete)
    FUZZ_CHECK(r.header_bytes <= length && r.header_bytes <= http_header_max);
  else
    FUZZ_CHECK(r.header_bytes == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server never holds more than http_header_max + 1 bytes of one request.
  const size_t length = std::min(size, http_header_max + 1);
  const std::string bytes(reinterpret_cast<const char*>(data), length);
  const http_request request = parse_http_request(bytes.data(), bytes.size());
  check_request(request, length);

  // The bytes as they come in pieces: a prefix never ends a request the whole does not end the same
  // way, and a finished request stays finished when more bytes follow.
  const size_t cut = size > 0 ? data[0] % (length + 1) : 0;
  const http_request prefix = parse_http_request(bytes.data(), cut);
  check_request(prefix, cut);
  if (prefix.status == http_parse_status::complete) {
    FUZZ_CHECK(request.status == http_parse_status::complete);
    FUZZ_CHECK(request.header_bytes == prefix.header_bytes && request.upgrade == prefix.upgrade);
  }
  if (request.status == http_parse_status::not_http && prefix.status != http_parse_status::not_http)
    FUZZ_CHECK(false);  // a whole request line stays one

  if (request.status == http_parse_status::incomplete) return 0;
  api_environment env;
  env.summary = summary;
  env.thread_rates = thread_rates;
  env.gpus = gpus;
  static api_history history(4);
  history.add(api_history_sample{static_cast<double>(size), {1.0, 2.0}});
  const std::string answer = api_http_answer(request, env, history);
  FUZZ_CHECK(answer.rfind("HTTP/1.1 ", 0) == 0);
  const size_t end = answer.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos);
  const std::string head = answer.substr(0, end + 2);
  const std::string body = answer.substr(end + 4);
  FUZZ_CHECK(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") !=
             std::string::npos);
  FUZZ_CHECK(head.find("\r\nCache-Control: no-store\r\n") != std::string::npos);
  FUZZ_CHECK(head.find("\r\nContent-Security-Policy: ") != std::string::npos);
  // Nothing of the request reaches the response header.
  FUZZ_CHECK(std::count(head.begin(), head.end(), '\n') ==
             std::count(head.begin(), head.end(), '\r'));
  if (request.status == http_parse_status::complete && request.method != "GET")
    FUZZ_CHECK(answer.rfind("HTTP/1.1 405 ", 0) == 0);
  return 0;
}
