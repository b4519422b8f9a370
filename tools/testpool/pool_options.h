// Settings of the test pool, from its command line (getopt_long).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pool_jobs.h"
#include "pool_text.h"

// Scripted misbehaviour. "after N jobs" counts notifies sent on one connection; N = 0 means right
// after the authorize reply. -1 leaves a behaviour off.
struct misbehaviour_options {
  bool silent = false;  // never send anything, never answer
  int silent_after_jobs = -1;
  int silent_after_ms = -1;
  int drop_after_jobs = -1;
  int drop_after_ms = -1;
  int split_delay_ms = -1;  // every line sent in two writes with this pause between them
  int garbage_after_jobs = -1;
  int oversized_after_jobs = -1;
  size_t oversized_bytes = 20000;
  int reconnect_after_jobs = -1;
  std::string reconnect_to = "127.0.0.1:1";  // host:port sent in client.reconnect
  int extranonce_after_jobs = -1;
  std::string new_extranonce = "0a0b";  // hex sent by the scripted extranonce change
  bool extranonce_mining_prefix = false;  // send "mining.set_extranonce" instead of "set_extranonce"
  int reject_code = 0;         // non-zero: every share is rejected with this code ...
  std::string reject_message;  // ... and this text
  int stop_listening_after_ms = -1;
  int stop_listening_after_connections = -1;
  int exit_after_ms = -1;
};

struct pool_config {
  int port = 0;
  pool_dialect dialect = pool_dialect::htn;
  htn_style style = htn_style::bridge;
  diff_style diff_format = diff_style::go;
  double difficulty = 1.0;
  int job_interval_min_ms = 1000;
  int job_interval_max_ms = 1000;
  std::string extranonce;    // fixed extranonce (HTN) / extranonce1 (bitcoin-style), hex
  int extranonce_size = 0;   // HTN: bytes of a per-connection extranonce (0: none); bitcoin-style: extranonce1 bytes
  int extranonce2_size = 4;  // bitcoin-style
  int keep_jobs = 32;
  bool duplicate_check = true;
  bool xel_hash_check = true;     // XELIS: hash every share (off: any well-formed nonce passes)
  bool xel_answer_first = false;  // XELIS: answer true before the check, as the official pool does
  bool strict_lines = false;  // close on an empty line or a line that arrived in pieces, as the bridge does
  size_t max_line = 10240;    // a longer line without newline closes the connection
  int ping_interval_ms = -1;  // XELIS-style mining.ping; default 25 s in the XELIS dialect
  uint64_t seed = 0;          // 0: random
  std::string tls_cert, tls_key;
  std::string record_path;
  std::string control_file;
  bool verbose = false;       // every line in and out on the console
  misbehaviour_options script;
};

enum class options_result { ok, help, error };

// Parses argv into config; on error, message says why.
options_result parse_pool_options(int argc, char** argv, pool_config& config, std::string& message);

// The --help text.
std::string pool_usage(const char* program);
