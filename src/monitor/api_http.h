// The API port's answers to plain HTTP: the status page, the JSON records, and the error statuses.
// WebSocket upgrades and GETs of a text command (/summary, ...) stay with the text protocol.
#pragma once

#include <string>

#include "monitor/api_history.h"
#include "monitor/api_replies.h"
#include "monitor/http_request.h"

// The whole HTTP response (status line, headers, body) to a parsed request:
//   GET / or /index.html  the status page (text/html)
//   GET /json/summary, /json/threads, /json/gpus, /json/history  JSON (application/json)
//   another GET path 404; another method 405; a malformed request 400; oversized headers 431.
// Every response carries no-store caching, a Content-Security-Policy and "Connection: close".
std::string api_http_answer(const http_request& request, const api_environment& env,
                            const api_history& history);

// One response with the common headers; extra_headers are whole "Name: value\r\n" lines.
std::string http_response(int status, const char* content_type, const std::string& body,
                          const std::string& extra_headers = "");

// True for the targets that the text protocol answers over plain HTTP (GET /summary, /help, ...).
bool api_http_is_text_command(const char* data, size_t length);
