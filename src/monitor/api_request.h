// The API's wire forms: one request (raw text or an HTTP GET, maybe a WebSocket upgrade) and the
// raw or WebSocket-framed reply.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t api_request_max = 1024;  // one receive of at most this many bytes

struct api_request {
  std::string command;
  std::string parameter;
  std::string websocket_key;  // empty: plain reply
};

// Reads the command, its parameter and the WebSocket key out of the received bytes.
api_request parse_api_request(const char* data, size_t length);

// RFC 6455: Base64 of SHA-1(key + the protocol GUID).
std::string websocket_accept_value(const std::string& key);

// The whole WebSocket answer in one piece: the 101 header and one unmasked text frame whose
// payload is the reply text followed by a NUL byte.
std::string websocket_reply(const std::string& key, const std::string& reply);

// The plain answer: the reply text followed by one NUL byte.
std::string raw_reply(const std::string& reply);
