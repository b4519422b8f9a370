// Solutions already submitted on one connection session, keyed by (job, nonce) (HTN) or by
// (job, extranonce2, nonce) (PEPEPOW).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "core/thread_annotations.h"

constexpr size_t submitted_ids_capacity = 128;

// Pools number jobs per connection, so each connection keeps its own list and forgets it when the
// session is reset; otherwise a fresh session's job "1" would be refused as a duplicate.
struct submitted_id_list {
  annotated_mutex lock;
  std::deque<std::string> ids GUARDED_BY(lock);  // oldest first, at most 128
};

extern submitted_id_list user_submitted_ids;
extern submitted_id_list devfee_submitted_ids;

// True when key was new and is now recorded; false when already present.
bool submitted_ids_add(submitted_id_list& list, std::string_view key);
bool submitted_ids_contains(submitted_id_list& list, std::string_view key);

// Duplicate solutions refused since start (the same job and nonce found twice).
extern std::atomic<uint64_t> duplicate_shares_refused;
void submitted_ids_clear(submitted_id_list& list);
