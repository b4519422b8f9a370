// CPU scan loops of one miner thread: Hoohash (switch mode), PEPEPOW and XELIS.
#pragma once

#include <chrono>
#include <cstdint>

struct work;
struct thread_info;
struct scan_state;

using scan_clock = std::chrono::steady_clock;
// No deadline: the scan runs until the thread's restart flag is set.
constexpr scan_clock::time_point scan_no_deadline = scan_clock::time_point::max();

// Hoohash over HTN work: thread `id` scans nonce_base + k, + k + step, ... until its restart flag is
// set (or the deadline passes); every solution is handed to queue_submission. On return w.nonce_base
// is where the next scan of the same job goes on.
void hoohash_cpu_scan(int id, work& w, uint64_t* hashes_done, thread_info* thr,
                      scan_clock::time_point deadline = scan_no_deadline);

// PEPEPOW: rebuilds the header with the thread's own extranonce2 when the job allows it, then
// scans nonces until the restart flag (or the deadline).
void pepew_cpu_scan(int id, work& w, bool from_fee, uint64_t* hashes_done, thread_info* thr,
                    scan_clock::time_point deadline = scan_no_deadline);

// XELIS: hashes up to max_hashes nonces of the 112-byte miner work (nonce big-endian at byte 40)
// in the scan state's scratch, stopping early at the restart flag or the deadline; a hash that,
// read big-endian, is at most floor(2^256 / targetdiff) is handed to queue_submission with its
// nonce in xel_nonce. Pool work: the buffer xel_buffer, nonces counted from header word 19 (left
// at the next nonce). Node work (xelis_is_node_work): the miner work in data, whose nonce field
// itself holds the next nonce afterwards, so data is what the node gets back.
void xelis_scan(int id, work& w, uint64_t max_hashes, uint64_t* hashes_done, scan_state* state,
                thread_info* thr, scan_clock::time_point deadline = scan_no_deadline);
bool xelis_is_node_work(const work& w);
