// A miner thread's scan state: a 256-byte record and the 2 MiB scratch the XELIS scan hashes in,
// placed on the thread's NUMA node, on a huge page when XELIS mining asks for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr size_t scan_record_bytes = 256;
constexpr size_t scan_scratch_bytes = 2u << 20;

struct scan_state {
  uint8_t* record = nullptr;   // zeroed; no path reads it
  uint8_t* scratch = nullptr;  // 64-byte aligned, zeroed once, usable bytes: scratch_bytes
  size_t scratch_bytes = 0;
  bool huge_pages = false;  // the scratch sits on a huge-page mapping

  scan_state() = default;
  scan_state(const scan_state&) = delete;
  scan_state& operator=(const scan_state&) = delete;
  ~scan_state();

  // How each block was obtained, so that it is released by the allocator that made it.
  enum class block { none, heap, mapping, numa };
  block record_kind = block::none;
  block scratch_kind = block::none;
  void* mapping = nullptr;  // the whole block when the record lives inside the scratch block
  size_t mapping_bytes = 0;
  std::unique_ptr<uint8_t[]> batch_context;  // GPU XELIS modes only
};

// Allocates the scan state of miner `id` as the thread start does, with its log lines. Null when
// the thread must end (the messages are logged). With a GPU batch context and no scan state
// (legacy XELIS GPU), returns an empty state whose scratch is null.
std::unique_ptr<scan_state> allocate_scan_state(int id);
