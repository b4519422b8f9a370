// One unit of mining work, the shared current work, and the entry points that make, solve and submit it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread_annotations.h"

struct stratum_ctx;
struct thread_info;

constexpr size_t work_max_header_len = 256;
constexpr size_t work_min_header_len = 40;
// Longest HTN job id taken from a pool: a longer one could not be sent back in a submit line, so
// such a job is refused rather than cut (a cut id would name another job, or none).
constexpr size_t work_max_job_id_len = 255;
constexpr size_t work_max_worker_len = 127;
constexpr size_t xel_buffer_size = 112;
constexpr size_t xel_nonce_offset_default = 40;

// Copied by value between threads; every owned field is a value type, so a copy is a deep copy.
struct work {
  std::string vek_job_id;      // HTN job id (whole, at most work_max_job_id_len characters)
  std::string vek_extranonce;  // HTN extranonce text
  std::array<uint8_t, 32> target_be{};  // HTN share target, byte 0 most significant
  std::array<uint8_t, 32> target_le{};  // target_be reversed
  std::array<uint8_t, work_max_header_len> header{};  // HTN: pre-PoW hash then LE timestamp
  std::array<uint8_t, 32> pow_hash{};   // final digest of the found nonce (scanner)
  std::vector<double> matrix;           // 64*64 Hoohash matrix, only filled in slow-CPU mode
  size_t vek_header_len = 0;
  uint64_t nonce_base = 0;    // random first HTN nonce
  std::string worker;         // HTN user name sent in submits (at most 127 characters)
  std::array<uint32_t, 48> data{};  // bitcoin-style header words (17 ntime, 18 nbits, 19 nonce)
  std::array<uint32_t, 8> target{}; // LE words, word 7 most significant; HTN: bytes of target_be
  double targetdiff = 0;
  double shareratio = 0;
  double sharediff = 0;
  uint64_t nonce = 0;         // HTN nonce of the found share (scanner)
  int height = 0;
  std::string txs;            // never filled; kept so copies stay complete
  std::string workid;         // never filled
  std::string job_id;         // generic and XELIS job id
  size_t xnonce2_len = 0;
  std::vector<uint8_t> xnonce2;  // generic: extranonce2 of this work
  std::array<uint8_t, 32> xel_header_hash{};
  std::array<uint8_t, 8> xel_timestamp{};
  std::array<uint8_t, 32> xel_extranonce{};
  std::array<uint8_t, 32> xel_pubkey{};
  std::array<uint8_t, xel_buffer_size> xel_buffer{};
  size_t xel_buffer_len = 0;
  size_t xel_nonce_offset = 0;
  std::array<uint8_t, 8> xel_nonce{};  // XELIS nonce of the found share (scanner)
  int32_t is_devfee = 0;
  uint64_t session_serial = 0;  // the connection's session_serial when this work was built
};

// Empties the owned fields (job ids, extranonce2, template strings) and leaves the rest.
void work_free_owned(work& w);
// Resets every field to its zero state.
void work_clear(work& w);

// The work every miner copies. Guarded by current_work_lock; current_work_time is seconds (0: none).
extern annotated_mutex current_work_lock;
extern work current_work GUARDED_BY(current_work_lock);
extern time_t current_work_time GUARDED_BY(current_work_lock);

// Network difficulty (0 unknown) and the last stratum difficulty shown; written without a lock.
extern std::atomic<double> net_diff;
extern std::atomic<double> last_stratum_diff;

// Random nonce source shared by every caller (xorshift64*, seeded on first use).
extern std::atomic<uint64_t> nonce_rng;
uint64_t nonce_rng_next();

// Builds work from ctx's current job in the active dialect (HTN, XELIS or bitcoin-style).
// The caller serialises access to w (current_work_lock for current_work). False when the job was
// refused (not ready, bad header length, no job id) and w keeps its previous content.
bool stratum_gen_work(stratum_ctx* ctx, work& w);

// Sends (or refuses) one solved work; false means sending failed and the caller should retry.
// curl is the work I/O thread's easy handle (unused by the stratum paths).
bool submit_upstream_work(void* curl, work& w);

// Handles a pool reply line that the method dispatcher did not take.
void stratum_handle_response(stratum_ctx* ctx, const char* line);

// Counts and prints one share verdict; w may be null, reason may be null.
void share_result(bool accepted, const work* w, const char* reason, bool from_fee_connection);

// Hands a deep copy of a solved work to the work I/O thread; false when its queue is closed. A
// solution over the per-second bound of its job (share_flood.h) is dropped and counts as handed over.
bool queue_submission(thread_info* thr, const work& w);

// Thread bodies.
void workio_thread(thread_info* thr);
void user_stratum_thread(thread_info* thr);
