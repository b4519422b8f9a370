// CPU scan loops of one miner thread: Hoohash (switch mode) and PEPEPOW.
#pragma once

#include <chrono>
#include <cstdint>

struct work;
struct thread_info;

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

