// Routing and framing of the API's HTTP answers.
#include "monitor/api_http.h"

#include "monitor/api_json.h"
#include "monitor/api_request.h"
#include "monitor/status_page.h"

namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
  }
  return "Error";
}

// Data and errors: nothing may run, load or frame them.
constexpr const char* data_policy = "default-src 'none'; frame-ancestors 'none'";

std::string error_response(int status, const std::string& extra = "") {
  return http_response(status, "text/plain; charset=utf-8",
                       std::to_string(status) + " " + reason(status) + "\n", extra);
}

std::string json_response(const std::string& body) {
  return http_response(200, "application/json", body);
}

}  // namespace

std::string http_response(int status, const char* content_type, const std::string& body,
                          const std::string& extra_headers) {
  std::string policy = status == 200 && std::string(content_type).rfind("text/html", 0) == 0
                           ? status_page_policy()
                           : data_policy;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nPragma: no-cache\r\n";
  out += "Content-Security-Policy: " + policy + "\r\n";
  out +=
      "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: "
      "no-referrer\r\n";
  out += extra_headers;
  out += "Connection: close\r\n\r\n";
  return out + body;
}

std::string api_http_answer(const http_request& request, const api_environment& env,
                            const api_history& history) {
  if (request.status == http_parse_status::bad_request ||
      request.status == http_parse_status::not_http)
    return error_response(400);
  if (request.status == http_parse_status::header_too_large) return error_response(431);
  if (request.method != "GET") return error_response(405, "Allow: GET\r\n");
  const std::string path = http_target_path(request.target);
  if (path == "/" || path == "/index.html")
    return http_response(200, "text/html; charset=utf-8", status_page_html());
  if (path == "/json/summary")
    return json_response(api_json_summary(env.summary ? env.summary() : api_summary_values{}));
  if (path == "/json/threads")
    return json_response(
        api_json_threads(env.thread_rates ? env.thread_rates() : std::vector<double>{}));
  if (path == "/json/gpus")
    return json_response(api_json_gpus(env.gpus ? env.gpus() : std::vector<api_gpu_values>{}));
  if (path == "/json/history")
    return json_response(
        api_json_history(history.samples(), env.history_interval_s, history.capacity()));
  return error_response(404);
}

bool api_http_is_text_command(const char* data, size_t length) {
  return api_command_known(parse_api_request(data, length).command);
}
