// Log lines of the PEPEPOW scan: the first extranonce2 of a thread and a find.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpu/pepew_log.h"

namespace {

TEST(pepew_log, first_xnonce2_logs_the_thread_form) {
  testing::internal::CaptureStdout();
  const uint32_t cpu = pepew_assign_xnonce2(pepew_counter::cpu, 3);
  const uint32_t gpu = pepew_assign_xnonce2(pepew_counter::gpu, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("PEPEW [thr=3]: assigned unique xnonce2=" + std::to_string(cpu)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[GPU 1] PEPEW: assigned intitial unique xnonce2=" + std::to_string(gpu)),
            std::string::npos)
      << out;
}

TEST(pepew_log, find_log_lines) {
  uint8_t header[80] = {};
  uint8_t digest[32] = {};
  digest[0] = 0x01;
  digest[31] = 0xAB;
  uint32_t target[8];
  memset(target, 0xFF, sizeof target);
  struct case_row {
    bool own_header, devfee;
    const char* expected;
  };
  const case_row cases[] = {
      {true, false,
       "\033[01;32m PEPEW job j1 Solution Found! \033[22;37m(thr=2 nonce=9 xnonce2=7 pow=ab"},
      {true, true,
       "\033[38;5;214mPEPEW job j1 DEVFEE Solution Found! \033[22;37m(thr=2 nonce=9 xnonce2=7 "
       "pow=ab"},
      {false, false,
       "CPU \033[01;32m PEPEW job j1 Solution Found! \033[22;37m(thr=2 nonce=9 pow=ab"},
      {false, true,
       "CPU \033[38;5;214m PEPEW job j1 DEVFEE Solution Found! \033[22;37m(thr=2 nonce=9 pow=ab"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    pepew_log_find(pepew_find{"j1", 2, 9, c.own_header, 7, c.devfee}, header, digest, target);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_NE(out.find("01)"), std::string::npos) << "pow is the reversed digest: " << out;
  }
}

}  // namespace
