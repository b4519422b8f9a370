// The state of one stratum connection (transport, session and current job) and the two connections.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/handles.h"
#include "net/work.h"

struct ssl_st;
struct ssl_ctx_st;

// Frees TLS handles (defined with the TLS code, so this header needs no OpenSSL include).
struct ssl_session_deleter {
  void operator()(ssl_st* ssl) const;
};
struct ssl_context_deleter {
  void operator()(ssl_ctx_st* ctx) const;
};

// The client's version text sent to pools, and the worker name used when the user gives none.
constexpr const char* stratum_user_agent = "vek_gpu/1.4.13";
constexpr const char* stratum_default_worker = "vek_cpu";

constexpr size_t sockbuf_step = 2048;
// A line longer than this is not a stratum message; the connection is dropped instead of growing forever.
constexpr size_t stratum_max_line = 1 << 20;

// The current generic (bitcoin-style) or XELIS job.
struct stratum_job {
  std::string job_id;  // empty: no job
  std::array<uint8_t, 32> prevhash{};
  size_t coinbase_size = 0;
  std::vector<uint8_t> coinbase;  // coinb1 | xnonce1 | extranonce2 | coinb2
  size_t xnonce2_offset = 0;      // where the extranonce2 bytes sit inside coinbase
  int merkle_count = 0;
  std::vector<std::array<uint8_t, 32>> merkle;
  std::array<uint8_t, 4> version{};
  std::array<uint8_t, 4> nbits{};
  std::array<uint8_t, 4> ntime{};
  bool clean = false;
  double diff = 0;
  std::array<uint32_t, 8> target{};  // little-endian words, word 7 most significant

  // The extranonce2 bytes inside coinbase (nullptr before the first job).
  uint8_t* xnonce2() { return coinbase.empty() ? nullptr : coinbase.data() + xnonce2_offset; }
  const uint8_t* xnonce2() const {
    return coinbase.empty() ? nullptr : coinbase.data() + xnonce2_offset;
  }
};

// XELIS miner work text: hash 64, timestamp 16, nonce 16, extra nonce 64, public key 64 hex digits.
constexpr size_t xel_miner_work_chars = 224;
constexpr size_t xel_work_hash_pos = 0;
constexpr size_t xel_work_timestamp_pos = 64;
constexpr size_t xel_work_nonce_pos = 80;
constexpr size_t xel_work_extranonce_pos = 96;
constexpr size_t xel_work_pubkey_pos = 160;

// What a connection is for: the user's mining, the developer fee's, or a short-lived probe of a pool.
enum class connection_role { user, fee, probe };

// The transport part of a connection: the socket, its libcurl handle and TLS session, and the bytes
// received but not yet returned as lines. sock_lock guards curl, the socket during a send and the
// clearing of sockbuf; ssl_io_lock serialises every SSL_read/SSL_write/SSL_shutdown on the session.
struct stratum_transport {
  std::string url;         // as the user wrote it: stratum+tcp(s)://host:port
  curl_handle curl;        // present while connected
  std::string curl_url;    // "http://host:port" form handed to libcurl
  char curl_err_str[256] = {};
  int sock = -1;
  size_t sockbuf_size = 0;  // allocated size, a multiple of sockbuf_step
  std::string sockbuf;      // received bytes not yet returned as lines (read by the owning thread only)
  annotated_mutex sock_lock;
  std::string dump_secret;  // the password as it appears in lines (quoted), masked in --protocol-dump
  std::unique_ptr<ssl_st, ssl_session_deleter> ssl;
  std::unique_ptr<ssl_ctx_st, ssl_context_deleter> ssl_ctx;
  annotated_mutex ssl_io_lock;
};

// The session part: what the pool told this session (difficulty, extranonces, XELIS identity).
// work_lock guards it and the job part.
struct stratum_session {
  annotated_mutex work_lock;
  double next_diff GUARDED_BY(work_lock) = 0;
  double sharediff GUARDED_BY(work_lock) = 0;
  std::string session_id GUARDED_BY(work_lock);  // empty: none
  size_t xnonce1_size GUARDED_BY(work_lock) = 0;
  std::vector<uint8_t> xnonce1 GUARDED_BY(work_lock);
  size_t xnonce2_size GUARDED_BY(work_lock) = 0;
  int block_height GUARDED_BY(work_lock) = 0;
  bool xelis_ready GUARDED_BY(work_lock) = false;
  char xel_worker[65] GUARDED_BY(work_lock) = {};
  char miner_work[xel_miner_work_chars] GUARDED_BY(work_lock) = {};  // not terminated
};

// The job part: the current job of the session's dialect and the work built from it, guarded by
// the session's work_lock.
struct stratum_jobs : stratum_session {
  stratum_job job GUARDED_BY(work_lock);  // generic (bitcoin-style) or XELIS
  // The latest job built for this connection: built and read by the connection's own thread only.
  ::work work;
  // HTN job.
  char vek_extranonce[32] GUARDED_BY(work_lock) = {};
  bool vek_job_ready GUARDED_BY(work_lock) = false;
  char vek_job_id[work_max_job_id_len + 1] GUARDED_BY(work_lock) = {};  // whole, never cut
  std::array<uint8_t, 32> vek_target GUARDED_BY(work_lock){};   // big-endian
  std::array<uint64_t, 32> vek_header GUARDED_BY(work_lock){};  // header words then the timestamp word
  size_t vek_header_len GUARDED_BY(work_lock) = 0;
  // The last job refused as malformed (as shown in its warning), so a repeated one warns once.
  std::string refused_job_id GUARDED_BY(work_lock);
};

// One pool connection: transport, session and job parts, and what the connection is for.
struct stratum_ctx : stratum_transport, stratum_jobs {
  explicit stratum_ctx(const char* label, connection_role kind = connection_role::probe)
      : name(label), role(kind) {}
  stratum_ctx(const stratum_ctx&) = delete;
  stratum_ctx& operator=(const stratum_ctx&) = delete;

  const char* name = nullptr;  // "User", "DevFee", "Primary-Probe"
  const connection_role role;
  // The name shares on this connection carry; empty: the user's name. Set during start-up.
  std::string submit_identity;

  // Counts session resets: work carries the number it was built under, so a share of an ended
  // session (whose job ids the next session reuses for other jobs) is never sent on a later one.
  std::atomic<uint64_t> session_serial{0};
  // Submits sent in this session and not answered yet: only these can take a share verdict.
  std::atomic<int> awaiting_verdicts{0};
  // Takes one submit off awaiting_verdicts; false when none is waiting (the count never goes
  // below zero, even after a session reset cleared it).
  bool take_awaiting_verdict() {
    int waiting = awaiting_verdicts.load();
    do {
      if (waiting <= 0) return false;
    } while (!awaiting_verdicts.compare_exchange_weak(waiting, waiting - 1));
    return true;
  }
  // Share verdicts counted on this connection since start.
  std::atomic<uint64_t> verdicts_counted{0};

  // The label for log lines ("unknown" when empty).
  const char* label() const { return (name && *name) ? name : "unknown"; }
};

// The user's pool connection and the developer fee connection.
extern stratum_ctx stratum;     // label "User"
extern stratum_ctx devfee_ctx;  // label "DevFee"
