// Log lines of the PEPEPOW scan: a thread's first extranonce2, the header's matrix seed and a find.
#pragma once

#include <cstdint>

#include "algo/pepew.h"

// A thread's first xnonce2 with its log line ("PEPEW [thr=%d]: assigned unique xnonce2=%u" for a
// CPU thread, "[GPU %d] PEPEW: assigned intitial unique xnonce2=%u" for a GPU thread).
uint32_t pepew_assign_xnonce2(pepew_counter which, int thread_id);

// Debug lines of a header's matrix: its seed and the nonce-masked header.
void pepew_log_matrix_seed(const uint8_t hdr80[80]);

// Log lines of a CPU find (the digest is printed reversed, as "pow_rev"); debug lines when
// debug output is on.
struct pepew_find {
  const char* job_id = "";
  int thread_id = 0;
  uint32_t nonce = 0;
  bool own_header = false;  // header rebuilt with the thread's xnonce2
  uint32_t xnonce2 = 0;
  bool is_devfee = false;
};
void pepew_log_find(const pepew_find& find, const uint8_t hdr80[80], const uint8_t digest[32],
                    const uint32_t target[8]);
