// The API's HTTP side without sockets: the bounded request parser, the routes and their headers,
// the JSON records, the history ring and the page's Content-Security-Policy.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <string>

#include "monitor/api_http.h"
#include "monitor/api_json.h"
#include "monitor/http_request.h"
#include "monitor/status_page.h"
#include "monitor/status_page_assets.h"

namespace {

http_request parse(const std::string& text) { return parse_http_request(text.data(), text.size()); }

TEST(ApiHttp, RequestParserTable) {
  using s = http_parse_status;
  const std::string big_header =
      "GET / HTTP/1.1\r\nX: " + std::string(http_header_max, 'a') + "\r\n\r\n";
  std::string many = "GET / HTTP/1.1\r\n";
  for (size_t i = 0; i <= http_header_lines_max; i++) many += "X-" + std::to_string(i) + ": 1\r\n";
  many += "\r\n";
  struct row {
    std::string text;
    s status;
    const char* method;
    const char* target;
    bool upgrade;
  } rows[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", s::complete, "GET", "/", false},
      {"GET /json/gpus?x=1 HTTP/1.0\n\n", s::complete, "GET", "/json/gpus?x=1", false},
      {"POST /json/summary HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", s::complete, "POST",
       "/json/summary", false},
      {"GET /summary HTTP/1.1\r\nupgrade: websocket\r\n\r\n", s::complete, "GET", "/summary", true},
      {"GET /summary HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n", s::complete, "GET", "/summary",
       true},
      {"GET / HTTP/1.1\r\nHost: a\r\n", s::incomplete, "GET", "/", false},
      {"GET / HTTP/1.1\r\n", s::incomplete, "GET", "/", false},
      {"GET / HTTP/1.1\r\n folded\r\n\r\n", s::bad_request, "GET", "/", false},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", s::bad_request, "GET", "/", false},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", s::bad_request, "GET", "/", false},
      {big_header, s::header_too_large, "GET", "/", false},
      {many, s::header_too_large, "GET", "/", false},
      // Not HTTP: the text protocol's business.
      {"summary", s::not_http, "", "", false},
      {"GET /summary", s::not_http, "", "", false},
      {"GET / HTTP/1.1", s::not_http, "", "", false},  // request line not finished
      {"get / HTTP/1.1\r\n\r\n", s::not_http, "", "", false},
      {"GET  / HTTP/1.1\r\n\r\n", s::not_http, "", "", false},
      {"GET x HTTP/1.1\r\n\r\n", s::not_http, "", "", false},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", s::not_http, "", "", false},
      {"GET / HTTP/2\r\n\r\n", s::not_http, "", "", false},
      {"ABCDEFGHIJKLMNOPQ / HTTP/1.1\r\n\r\n", s::not_http, "", "", false},
      {"GET /" + std::string(http_request_line_max, 'a') + " HTTP/1.1\r\n\r\n", s::not_http, "", "",
       false},
  };
  for (const row& r : rows) {
    const http_request got = parse(r.text);
    const std::string shown = r.text.substr(0, 60);
    EXPECT_EQ(got.status, r.status) << shown;
    EXPECT_EQ(got.method, r.method) << shown;
    EXPECT_EQ(got.target, r.target) << shown;
    EXPECT_EQ(got.upgrade, r.upgrade) << shown;
  }
  const std::string post = "POST / HTTP/1.1\r\nA: b\r\n\r\nbody";
  EXPECT_EQ(parse(post).header_bytes, post.size() - 4);
  EXPECT_EQ(http_target_path("/json/summary?x=1#y"), "/json/summary");
}

api_summary_values summary_values() {
  api_summary_values v;
  v.algo = "hoohashv110";
  v.pool = "stratum+tcp://127.0.0.1:3333";
  v.cpus = 2;
  v.khs = 12.5;
  v.acc = 7;
  v.rej = 1;
  v.uptime = 42;
  return v;
}

api_environment test_env() {
  api_environment env;
  env.summary = summary_values;
  env.thread_rates = [] { return std::vector<double>{1500.0, 2500.0}; };
  env.gpus = [] {
    api_gpu_values g;
    g.khs = 100.25;
    g.temperature_c = 61;
    g.bus_id = "0000:01:00.0";
    return std::vector<api_gpu_values>{g};
  };
  return env;
}

std::string body_of(const std::string& answer) {
  return answer.substr(answer.find("\r\n\r\n") + 4);
}
std::string header_of(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n\r\n") + 2);
}

TEST(ApiHttp, RoutesAnswerWithStatusAndStrictHeaders) {
  api_history history(8);
  history.add({3, {4.0, 100.0}});
  struct row {
    const char* request;
    const char* status_line;
    const char* content_type;
  } rows[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "text/html; charset=utf-8"},
      {"GET /index.html?refresh HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "text/html; charset=utf-8"},
      {"GET /json/summary HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "application/json"},
      {"GET /json/threads HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "application/json"},
      {"GET /json/gpus HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "application/json"},
      {"GET /json/history HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "application/json"},
      {"GET /json/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8"},
      {"POST / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "text/plain; charset=utf-8"},
      {"HEAD /json/summary HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "text/plain; charset=utf-8"},
      {"GET / HTTP/1.1\r\n bad\r\n\r\n", "HTTP/1.1 400 Bad Request", "text/plain; charset=utf-8"},
  };
  for (const row& r : rows) {
    const std::string answer = api_http_answer(parse(r.request), test_env(), history);
    const std::string head = header_of(answer);
    EXPECT_EQ(head.rfind(std::string(r.status_line) + "\r\n", 0), 0u) << r.request << head;
    EXPECT_NE(head.find("\r\nContent-Type: " + std::string(r.content_type) + "\r\n"),
              std::string::npos)
        << r.request;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body_of(answer).size()) + "\r\n"),
              std::string::npos)
        << r.request;
    EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << r.request;
    EXPECT_NE(head.find("\r\nContent-Security-Policy: default-src 'none'; "), std::string::npos)
        << r.request;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << r.request;
    EXPECT_EQ(head.find("\r\nAllow: GET\r\n") != std::string::npos,
              std::string(r.status_line).find("405") != std::string::npos)
        << r.request;
  }
  http_request big;
  big.status = http_parse_status::header_too_large;
  EXPECT_EQ(api_http_answer(big, test_env(), history).rfind("HTTP/1.1 431 ", 0), 0u);
}

// The page runs only its own inline script and style: the policy names their hashes, and the page
// names no other origin.
TEST(ApiHttp, PagePolicyAllowsExactlyItsInlineScriptAndStyle) {
  const std::string policy = status_page_policy();
  EXPECT_NE(policy.find("script-src 'sha256-" + csp_sha256(status_page_script) + "'"),
            std::string::npos);
  EXPECT_NE(policy.find("style-src 'sha256-" + csp_sha256(status_page_style) + "'"),
            std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  // RFC 4648 test vector of SHA-256 over "abc".
  EXPECT_EQ(csp_sha256("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  const std::string& html = status_page_html();
  EXPECT_NE(html.find("<script>" + std::string(status_page_script) + "</script>"),
            std::string::npos);
  EXPECT_NE(html.find("<style>" + std::string(status_page_style) + "</style>"), std::string::npos);
  for (const char* outside : {"http://", "https://", "//cdn", " src=", "@import"})
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  EXPECT_EQ(html.find("innerHTML"), std::string::npos);
}

json_t* load(const std::string& text) {
  json_error_t error;
  return json_loads(text.c_str(), 0, &error);
}

TEST(ApiHttp, JsonRecordsCarryTheTextRecordsValues) {
  json_t* summary = load(api_json_summary(summary_values()));
  ASSERT_NE(summary, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(summary, "name")), "vek_gpu");
  EXPECT_STREQ(json_string_value(json_object_get(summary, "ver")), "1.4.13");
  EXPECT_STREQ(json_string_value(json_object_get(summary, "algo")), "hoohashv110");
  EXPECT_STREQ(json_string_value(json_object_get(summary, "pool")), "stratum+tcp://127.0.0.1:3333");
  EXPECT_EQ(json_integer_value(json_object_get(summary, "acc")), 7);
  EXPECT_EQ(json_integer_value(json_object_get(summary, "rej")), 1);
  EXPECT_DOUBLE_EQ(json_real_value(json_object_get(summary, "khs")), 12.5);
  json_decref(summary);

  json_t* threads = load(api_json_threads({1500.0, 2500.0}));
  ASSERT_EQ(json_array_size(threads), 2u);
  EXPECT_DOUBLE_EQ(json_real_value(json_object_get(json_array_get(threads, 1), "khs")), 2.5);
  json_decref(threads);

  api_gpu_values odd;
  odd.khs = std::nan("");                  // NaN cannot be written as JSON
  odd.bus_id = std::string("\xff\"<", 3);  // not UTF-8
  json_t* gpus = load(api_json_gpus({odd}));
  ASSERT_EQ(json_array_size(gpus), 1u);
  EXPECT_DOUBLE_EQ(json_real_value(json_object_get(json_array_get(gpus, 0), "khs")), 0.0);
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(gpus, 0), "busid")), "");
  json_decref(gpus);
}

TEST(ApiHttp, HistoryRingKeepsTheNewestInOrder) {
  api_history ring(3);
  for (int i = 1; i <= 5; i++) ring.add({static_cast<double>(i), std::vector<double>(20, i)});
  const auto samples = ring.samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].uptime_s, 3);
  EXPECT_EQ(samples[2].uptime_s, 5);
  EXPECT_EQ(samples[2].khs.size(), api_history::max_devices);

  json_t* history = load(api_json_history(samples, 5, ring.capacity()));
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(json_integer_value(json_object_get(history, "capacity")), 3);
  json_t* devices = json_object_get(history, "devices");
  ASSERT_EQ(json_array_size(devices), api_history::max_devices);
  EXPECT_STREQ(json_string_value(json_array_get(devices, 0)), "CPU");
  EXPECT_STREQ(json_string_value(json_array_get(devices, 1)), "GPU 0");
  EXPECT_EQ(json_array_size(json_object_get(history, "samples")), 3u);
  json_decref(history);
}

}  // namespace
