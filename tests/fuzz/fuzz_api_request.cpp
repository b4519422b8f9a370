// What an API client sends in its one read (raw "command|parameter" text or an HTTP GET, maybe a
// WebSocket upgrade): the parsed request, the command table's reply to it and the frame around it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "monitor/api_replies.h"
#include "monitor/api_request.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

namespace {

api_summary_values summary() {
  api_summary_values values;
  values.algo = "hoohashv110";
  values.cpus = 2;
  values.khs = 12.5;
  return values;
}
std::vector<double> thread_rates() { return {6.25, 6.25}; }
std::vector<api_gpu_values> gpus() { return {}; }
bool switch_pool(const char*) { return false; }  // never connects anywhere

// The payload of one unmasked text frame at the start of frame; empty when it is not one.
std::string frame_payload(const std::string& frame) {
  if (frame.size() < 2 || static_cast<uint8_t>(frame[0]) != 0x81) return {};
  uint64_t length = static_cast<uint8_t>(frame[1]);
  FUZZ_CHECK((length & 0x80) == 0);  // a server never masks
  size_t at = 2;
  if (length == 126 || length == 127) {
    const size_t bytes = length == 126 ? 2 : 8;
    FUZZ_CHECK(frame.size() >= at + bytes);
    length = 0;
    for (size_t i = 0; i < bytes; i++) length = (length << 8) | static_cast<uint8_t>(frame[at + i]);
    at += bytes;
    // The shortest form that holds the length.
    FUZZ_CHECK(bytes == 2 ? length >= 126 && length <= 65535 : length > 65535);
  }
  FUZZ_CHECK(frame.size() - at == length);
  return frame.substr(at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t control = in.byte();
  // The server reads at most api_request_max bytes into a buffer one byte longer.
  const size_t length = std::min(in.rest_size(), api_request_max);
  std::vector<char> bytes(in.rest_data(), in.rest_data() + length);
  bytes.push_back('\0');
  const api_request request = parse_api_request(bytes.data(), length);
  FUZZ_CHECK(request.command.size() <= length && request.parameter.size() <= length);
  FUZZ_CHECK(request.websocket_key.size() <= length);
  FUZZ_CHECK(request.command.find('|') == std::string::npos);

  api_environment env;
  env.remote_allowed = control & 1;
  env.summary = summary;
  env.thread_rates = thread_rates;
  env.gpus = gpus;
  env.switch_pool = switch_pool;
  static api_reply_buffer buffer;
  buffer.clear();
  const api_outcome outcome = api_run_command(request, env, buffer);
  FUZZ_CHECK(buffer.size() < api_reply_buffer::capacity);
  FUZZ_CHECK(strlen(buffer.text()) == buffer.size());
  if (outcome == api_outcome::ignore) return 0;

  const std::string reply(buffer.text(), buffer.size());
  const std::string raw = raw_reply(reply);
  FUZZ_CHECK(raw.size() == reply.size() + 1 && raw.back() == '\0');
  if (request.websocket_key.empty()) return 0;
  const std::string answer = websocket_reply(request.websocket_key, reply);
  const size_t header_end = answer.find("\r\n\r\n");
  FUZZ_CHECK(header_end != std::string::npos);
  const std::string header = answer.substr(0, header_end);
  FUZZ_CHECK(header.find("Sec-WebSocket-Accept: " + websocket_accept_value(request.websocket_key)) !=
             std::string::npos);
  // The key cannot add header lines of its own.
  FUZZ_CHECK(websocket_accept_value(request.websocket_key).size() == 28);
  FUZZ_CHECK(frame_payload(answer.substr(header_end + 4)) == raw);
  // Long replies take the 16-bit and 64-bit length forms; the frame must say exactly their size.
  const std::string long_text(control & 2 ? 70000 : 300, 'x');
  FUZZ_CHECK(frame_payload(websocket_reply(request.websocket_key, long_text).substr(header_end + 4)) ==
             raw_reply(long_text));
  return 0;
}
