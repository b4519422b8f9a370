// Scan state allocation: NUMA-local or plain, huge pages for XELIS, the thread-start messages.
#include "cpu/scan_state.h"

#include <numa.h>
#include <numaif.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "cpu/placement.h"

namespace {

constexpr size_t batch_context_bytes = 296;
std::atomic<bool> huge_page_line_done{false};

// The first caller logs the line once per process.
bool first_time(std::atomic<bool>& done) { return !done.exchange(true); }

void* map_huge(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB,
                 -1, 0);
  if (p == MAP_FAILED) {
    perror("mmap hugepages failed");
    return nullptr;
  }
  return p;
}

// A zeroed 296-byte GPU batch context; the process ends when it cannot be had.
std::unique_ptr<uint8_t[]> allocate_batch_context() {
  std::unique_ptr<uint8_t[]> context(new (std::nothrow) uint8_t[batch_context_bytes]());
  if (context) return context;
  log_printf(LOG_ERR, "Failed to allocate GPU batch context - not enough VRAM");
  log_printf(LOG_ERR, "Trying passing a lower value to --batch-size");
  cleanup_and_exit(1);
}

// The scratch of a NUMA-local XELIS state: a huge page bound to node. A failed mapping falls
// back to node-local small pages (ending the thread would leave the run mining nothing).
bool numa_xelis_scratch(scan_state& s, int node) {
  void* p = map_huge(scan_scratch_bytes);
  if (p) {
    unsigned long mask[16] = {};  // nodes 0 .. 1023
    if (node < 1024) mask[node / 64] = 1ul << (node % 64);
    if (node >= 1024 ||
        mbind(p, scan_scratch_bytes, MPOL_BIND, mask, sizeof mask * 8, MPOL_MF_STRICT) != 0) {
      perror("mbind failed for hugepages");
      log_printf(LOG_ERR, "Hugepages NUMA bind failed, but will continue");
    }
    s.scratch = static_cast<uint8_t*>(p);
    s.scratch_kind = scan_state::block::mapping;
    s.huge_pages = true;
    return true;
  }
  log_printf(LOG_ERR, "NOT Using HugePages");
  p = numa_alloc_onnode(scan_scratch_bytes, node);
  if (!p) return false;
  s.scratch = static_cast<uint8_t*>(p);
  s.scratch_kind = scan_state::block::numa;
  return true;
}

std::unique_ptr<scan_state> numa_state(int id) {
  if (id == 1) log_printf(LOG_INFO, "Allocating memory in a \033[32mNUMA aware way");
  const int cpu = sched_getcpu();
  const int node = cpu >= 0 ? std::max(numa_node_of_cpu(cpu), 0) : 0;
  auto s = std::make_unique<scan_state>();
  s->record = static_cast<uint8_t*>(numa_alloc_onnode(scan_record_bytes, node));
  if (!s->record) {
    log_printf(LOG_ERR, "Failed to allocate thread state");
    return nullptr;
  }
  s->record_kind = scan_state::block::numa;
  memset(s->record, 0, scan_record_bytes);
  if (modes.xel_mode.load()) {
    if (!numa_xelis_scratch(*s, node)) {
      log_printf(LOG_ERR, "Failed to allocate thread state");
      return nullptr;
    }
  } else {
    s->scratch = static_cast<uint8_t*>(numa_alloc_onnode(scan_scratch_bytes, node));
    if (!s->scratch) {
      fprintf(stderr, "numa_alloc_onnode failed\n");
      log_printf(LOG_ERR, "NUMA-local memory allocation failed for HooHash");
      log_printf(LOG_ERR, "Failed to allocate thread state");
      return nullptr;
    }
    s->scratch_kind = scan_state::block::numa;
  }
  s->scratch_bytes = scan_scratch_bytes;
  memset(s->scratch, 0, scan_scratch_bytes);  // also places every page on this node
  if (first_time(huge_page_line_done)) {
    if (s->huge_pages)
      log_printf(LOG_HIGHLIGHT, "Using HugePages for HooHash");
    else
      log_printf(LOG_INFO, "Not Using HugePages for HooHash");
  }
  return s;
}

// One 2 MiB block holds both: the record first, the scratch from the next 64-byte boundary.
std::unique_ptr<scan_state> plain_state(int id) {
  if (id == 1) log_printf(LOG_INFO, "Allocating in the normal (non-NUMA) way");
  auto s = std::make_unique<scan_state>();
  void* block = nullptr;
  if (modes.xel_mode.load()) {
    block = map_huge(scan_scratch_bytes);
    if (block) {
      s->record_kind = scan_state::block::mapping;
      s->huge_pages = true;
      if (first_time(huge_page_line_done)) log_printf(LOG_HIGHLIGHT, "Using HugePages for XelisV2");
    } else {
      log_printf(LOG_ERR, "HugePages requested but failed, falling back to regular memory\n");
    }
  }
  if (!block) {
    block = aligned_alloc(64, scan_scratch_bytes);
    if (!block) {
      log_printf(LOG_ERR, "Failed to allocate thread state");
      return nullptr;
    }
    s->record_kind = scan_state::block::heap;
  }
  s->mapping = block;
  s->mapping_bytes = scan_scratch_bytes;
  memset(block, 0, scan_scratch_bytes);
  s->record = static_cast<uint8_t*>(block);
  s->scratch = s->record + scan_record_bytes;  // 256 is a multiple of 64
  s->scratch_bytes = scan_scratch_bytes - scan_record_bytes;
  return s;
}

}  // namespace

scan_state::~scan_state() {
  if (mapping) {
    if (record_kind == block::mapping)
      munmap(mapping, mapping_bytes);
    else
      free(mapping);
    return;
  }
  if (record_kind == block::numa) numa_free(record, scan_record_bytes);
  if (scratch_kind == block::mapping) munmap(scratch, scan_scratch_bytes);
  if (scratch_kind == block::numa) numa_free(scratch, scan_scratch_bytes);
}

std::unique_ptr<scan_state> allocate_scan_state(int id) {
  if (settings.blake3_gpu) {
    auto context = allocate_batch_context();
    auto s = plain_state(id);
    if (!s) return nullptr;
    s->batch_context = std::move(context);
    log_printf(LOG_INFO, "thread_stage is initialised for CPU fallback");
    return s;
  }
  if (settings.xel_gpu_legacy) {
    auto s = std::make_unique<scan_state>();
    s->batch_context = allocate_batch_context();
    return s;
  }
  if (numa_placement_active()) return numa_state(id);
  return plain_state(id);
}
