// A PEPEPOW miner thread's own header: the job's coinbase with the thread's extranonce2, rebuilt
// under the connection's lock.
#pragma once

#include <cstdint>

struct stratum_ctx;
struct work;

// Rebuilds the merkle root in hdr80 (the work's header words) for this extranonce2 and stores the
// extranonce2 bytes in w for the submission. False (hdr80 untouched) when the connection's job has
// moved on or cannot be rebuilt.
bool pepew_rebuild_from_connection(stratum_ctx* ctx, work& w, uint32_t xnonce2, uint8_t* hdr80);
