// Work acquisition of a miner thread in XELIS solo mining: node work, or fee work in a fee window.
#pragma once

#include <cstdint>

struct work;

// Per-thread position: which node work this thread took last and whether it holds fee work.
struct node_work_cursor {
  uint64_t serial = ~0ull;
  bool from_fee = false;
  bool first_wait_logged = false;
};

// Brings local up to date; false when there is nothing to mine yet (the call has waited a little).
bool acquire_node_work(int id, work& local, node_work_cursor& cursor);
