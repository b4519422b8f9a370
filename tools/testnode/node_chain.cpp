// Templates, miner work and block checks of the test node.
#include "node_chain.h"

#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "algo/targets_xelis.h"
#include "core/hex.h"
#include "pool_hash.h"

namespace {

constexpr size_t template_bytes = 120;

json_ref error_answer(json_int_t id, int code, const char* message) {
  return json_ref(json_pack("{s:I, s:s, s:{s:i, s:s}}", "id", id, "jsonrpc", "2.0", "error", "code",
                            code, "message", message));
}

bool is_hex_text(const char* text, size_t length) {
  if (!text || length == 0 || length % 2) return false;
  for (size_t i = 0; i < length; i++)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

bool valid_address(json_t* params) {
  const char* address = json_string_value(json_object_get(params, "address"));
  return address && (strncmp(address, "xel:", 4) == 0 || strncmp(address, "xet:", 4) == 0) &&
         strlen(address) < 128;
}

}  // namespace

std::string node_sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return bin2hex(digest, sizeof digest);
}

void node_chain::advance() {
  std::lock_guard<std::mutex> guard(lock_);
  height_++;
}

uint64_t node_chain::height() const {
  std::lock_guard<std::mutex> guard(lock_);
  return height_;
}

std::string node_chain::template_for(uint64_t height) const {
  // A header-like blob: the height in the first 8 bytes, then bytes derived from it.
  unsigned char bytes[template_bytes];
  for (size_t i = 0; i < template_bytes; i++)
    bytes[i] = static_cast<unsigned char>((height * 131 + i * 7) & 0xFF);
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<unsigned char>(height >> (56 - 8 * i));
  return bin2hex(bytes, sizeof bytes);
}

json_ref node_chain::block_template(json_t* params) {
  if (!valid_address(params)) return nullptr;
  const uint64_t h = height();
  return json_ref(json_pack("{s:s, s:I, s:s, s:I, s:s}", "difficulty", config_.difficulty.c_str(),
                            "height", static_cast<json_int_t>(h), "template",
                            template_for(h).c_str(), "topoheight", static_cast<json_int_t>(h - 1),
                            "algorithm", "xel/v2"));
}

json_ref node_chain::miner_work(json_t* params) {
  json_t* text = json_object_get(params, "template");
  if (!valid_address(params) || !json_is_string(text)) return nullptr;
  const std::string given = json_string_value(text);
  if (given != template_for(height()) && given != template_for(height() - 1)) return nullptr;
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  char stamp[17];
  snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(ms));
  const std::string address = json_string_value(json_object_get(params, "address"));
  // Work hash | timestamp | nonce | extra nonce | miner key: 224 hex digits.
  const std::string work = node_sha256_hex(given) + stamp + std::string(16, '0') +
                           std::string(64, '0') + node_sha256_hex(address);
  return json_ref(json_pack("{s:s, s:s, s:I, s:s, s:I}", "algorithm", "xel/v2", "difficulty",
                            config_.difficulty.c_str(), "height", static_cast<json_int_t>(height()),
                            "miner_work", work.c_str(), "topoheight",
                            static_cast<json_int_t>(height() - 1)));
}

json_ref node_chain::submit_block(json_t* params) {
  json_t* block = json_object_get(params, "block_template");
  json_t* work = json_object_get(params, "miner_work");
  if (!json_is_string(block) || !json_is_string(work)) return nullptr;
  const char* work_text = json_string_value(work);
  if (json_string_length(work) != 224 || !is_hex_text(work_text, 224)) return nullptr;
  if (!is_hex_text(json_string_value(block), json_string_length(block))) return nullptr;
  // The miner work must be built on the template it is sent with.
  if (std::string(work_text, 64) != node_sha256_hex(json_string_value(block))) return nullptr;
  // The block's proof of work: the XELIS v3 hash of the miner work against the difficulty.
  std::array<uint8_t, 112> bytes{};
  if (!hex2bin(bytes.data(), work_text, bytes.size())) return nullptr;
  const digest32 hash = pool_xelis(bytes);
  if (!xelis_hash_meets_difficulty(hash.data(), strtod(config_.difficulty.c_str(), nullptr)))
    return nullptr;
  return json_ref(json_true());
}

json_ref node_chain::answer(const std::string& method, json_t* params, json_int_t id) {
  json_ref result;
  if (method == "get_block_template") {
    result = block_template(params);
  } else if (method == "get_miner_work") {
    result = miner_work(params);
  } else if (method == "submit_block") {
    result = submit_block(params);
    if (result && config_.reject_blocks)
      return error_answer(id, -32000, "Block rejected by test node");
  } else {
    return error_answer(id, -32601, "Method not found");
  }
  if (!result) return error_answer(id, -32602, "Invalid params");
  return json_ref(json_pack("{s:I, s:s, s:O}", "id", id, "jsonrpc", "2.0", "result", result.get()));
}
