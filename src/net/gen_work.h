// Work building helpers shared by the work generator and its tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct stratum_ctx;
struct recent_job_ring;
struct submitted_id_list;

// Network difficulty from nbits read as a big-endian number (0 when the mantissa is 0).
double network_difficulty_from_nbits(uint32_t nbits_be);

// Adds one to a little-endian counter of len bytes (carry from byte 0 upwards).
void extranonce2_increment(uint8_t* bytes, size_t len);

// The recent-job ring and duplicate list that belong to a connection (fee or user).
recent_job_ring& recent_jobs_of(const stratum_ctx* ctx);
submitted_id_list& submitted_ids_of(const stratum_ctx* ctx);

// A connection's session ended: its job numbering starts over, so its recent ids and its
// duplicate list no longer describe anything the pool knows.
void work_forget_session(const stratum_ctx* ctx);

// HTN dialect: Hoosat user names, unless PEPEPOW (Hoohash over bitcoin-style jobs) was asked for.
bool work_dialect_htn();
