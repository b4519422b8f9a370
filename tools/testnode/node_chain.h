// The test node's chain: block templates, miner work derived from them and the submit check,
// as a node answers get_block_template, get_miner_work and submit_block.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "core/handles.h"

struct node_chain_config {
  std::string difficulty = "15000";  // sent as a decimal string, as nodes do
  bool reject_blocks = false;        // answer submit_block with an error
};

class node_chain {
 public:
  explicit node_chain(const node_chain_config& config) : config_(config) {}

  // A new block on the chain: the height goes up by one.
  void advance();
  uint64_t height() const;

  // The JSON-RPC answer (a whole response object) for method and params of request id; the
  // caller serialises it. Unknown methods and bad parameters give error objects.
  json_ref answer(const std::string& method, json_t* params, json_int_t id);

 private:
  json_ref block_template(json_t* params);
  json_ref miner_work(json_t* params);
  json_ref submit_block(json_t* params);
  std::string template_for(uint64_t height) const;

  node_chain_config config_;
  mutable std::mutex lock_;
  uint64_t height_ = 45;
};

// 64 hex digits: SHA-256 of text.
std::string node_sha256_hex(const std::string& text);
