// Log lines of the PEPEPOW scan.
#include "cpu/pepew_log.h"

#include <string>

#include "algo/targets.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/settings.h"

uint32_t pepew_assign_xnonce2(pepew_counter which, int thread_id) {
  const uint32_t value = pepew_take_xnonce2(which);
  if (which == pepew_counter::cpu)
    log_printf(LOG_INFO, "PEPEW [thr=%d]: assigned unique xnonce2=%u", thread_id, value);
  else
    log_printf(LOG_INFO, "[GPU %d] PEPEW: assigned intitial unique xnonce2=%u", thread_id, value);
  return value;
}

void pepew_log_matrix_seed(const uint8_t hdr80[80]) {
  if (!settings.opt_debug) return;
  uint8_t seed[32];
  uint8_t masked[80];
  pepew_matrix_seed(hdr80, seed);
  pepew_masked_header(hdr80, masked);
  log_printf(LOG_DEBUG, "PEPEW: matrixSeed=%s (computed from nonce-masked header)",
             bin2hex(seed, 32).c_str());
  log_printf(LOG_DEBUG, "%s hdr80=%s", "PEPEW hdr80_masked", bin2hex(masked, 80).c_str());
}

void pepew_log_find(const pepew_find& find, const uint8_t hdr80[80], const uint8_t digest[32],
                    const uint32_t target[8]) {
  uint8_t reversed[32];
  for (int i = 0; i < 32; ++i) reversed[i] = digest[31 - i];
  const std::string pow_rev = bin2hex(reversed, 32);
  const int thr = find.thread_id;
  if (find.own_header && !find.is_devfee)
    log_printf(LOG_INFO,
               "\033[22;37mCPU\033[01;32m PEPEW job %s Solution Found! \033[22;37m(thr=%d nonce=%u "
               "xnonce2=%u pow=%s)",
               find.job_id, thr, find.nonce, find.xnonce2, pow_rev.c_str());
  else if (find.own_header)
    log_printf(LOG_INFO,
               "\033[22;37mCPU \033[38;5;214mPEPEW job %s DEVFEE Solution Found! "
               "\033[22;37m(thr=%d nonce=%u "
               "xnonce2=%u pow=%s)",
               find.job_id, thr, find.nonce, find.xnonce2, pow_rev.c_str());
  else if (!find.is_devfee)
    log_printf(LOG_INFO,
               "\033[22;37mCPU \033[01;32m PEPEW job %s Solution Found! \033[22;37m(thr=%d "
               "nonce=%u pow=%s)",
               find.job_id, thr, find.nonce, pow_rev.c_str());
  else
    log_printf(LOG_INFO,
               "\033[22;37mCPU \033[38;5;214m PEPEW job %s DEVFEE Solution Found! "
               "\033[22;37m(thr=%d nonce=%u pow=%s)",
               find.job_id, thr, find.nonce, pow_rev.c_str());
  if (!settings.opt_debug) return;
  log_printf(LOG_DEBUG, "PEPEW sharechk pow_raw=%s pow_rev=%s ok_raw=%d ok_rev=%d",
             bin2hex(digest, 32).c_str(), pow_rev.c_str(),
             pepew_hash_meets_target(digest, target) ? 1 : 0, 1);
  log_printf(LOG_DEBUG, "%s hdr80=%s", "PEPEW hdr80_hit", bin2hex(hdr80, 80).c_str());
  log_printf(LOG_DEBUG, "PEPEW submit fields should reflect: ntime=%08x nbits=%08x nonce=%08x",
             pepew_load_le32(hdr80 + 68), pepew_load_le32(hdr80 + 72), pepew_load_le32(hdr80 + 76));
}
