// XELIS "mining.set_extranonce": the new extra nonce reaches the mined work at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/runtime.h"
#include "net/session.h"
#include "net/stratum_ctx.h"
#include "net/transport.h"
#include "net/work.h"
#include "net_test_support.h"

namespace {

class XelisExtranonce : public testing::Test {
 protected:
  void SetUp() override {
    settings.opt_vek = false;
    settings.pepepow_mode = false;
    modes.xel_mode = true;
    thread_count = 1;
    ASSERT_TRUE(allocate_thread_table());
    fee_window_active = 0;
    std::string text = std::string(64, 'a') + "0000018f00000001" + std::string(16, '0') +
                       std::string(64, 'e') + std::string(64, 'f');
    {
      mutex_lock guard(stratum.work_lock);
      memcpy(stratum.miner_work, text.data(), xel_miner_work_chars);
      stratum.xelis_ready = true;
      stratum.job.job_id = "x1";
      stratum.job.diff = 1000;
    }
    mutex_lock guard(current_work_lock);
    ASSERT_TRUE(stratum_gen_work(&stratum, current_work));
  }
  void TearDown() override {
    stratum_reset(&stratum);
    mutex_lock guard(current_work_lock);
    work_clear(current_work);
  }
  net_test::settings_guard restore;
};

TEST_F(XelisExtranonce, NewExtraNonceRebuildsTheMinedWork) {
  net_test::log_capture log;
  restart_flag(0).store(0);
  const std::string line = "{\"id\":null,\"method\":\"mining.set_extranonce\",\"params\":[\"" +
                           std::string(64, 'c') + "\"]}";
  EXPECT_TRUE(stratum_handle_method(&stratum, line));
  {
    mutex_lock guard(current_work_lock);
    for (int i = 48; i < 80; i++) ASSERT_EQ(current_work.xel_buffer[i], 0xcc) << i;
    EXPECT_EQ(current_work.xel_buffer[0], 0xaa);   // the job's hash stays
    EXPECT_EQ(current_work.xel_buffer[80], 0xff);  // and the public key
    EXPECT_EQ(current_work.job_id, "x1");
    EXPECT_EQ(current_work.is_devfee, 0);
  }
  EXPECT_EQ(restart_flag(0).load(), 1);
  // Later jobs are built with it too.
  work later;
  ASSERT_TRUE(stratum_gen_work(&stratum, later));
  EXPECT_EQ(later.xel_buffer[48], 0xcc);
}

TEST_F(XelisExtranonce, RefusedValuesChangeNothing) {
  net_test::log_capture log;
  for (const std::string& value : {std::string("\"zz\""), "\"" + std::string(63, 'c') + "\"",
                                   std::string("42"), "\"" + std::string(62, 'c') + "zz\""}) {
    restart_flag(0).store(0);
    EXPECT_FALSE(stratum_handle_method(
        &stratum, "{\"id\":null,\"method\":\"mining.set_extranonce\",\"params\":[" + value + "]}"))
        << value;
    mutex_lock guard(current_work_lock);
    EXPECT_EQ(current_work.xel_buffer[48], 0xee) << value;
    EXPECT_EQ(restart_flag(0).load(), 0);
  }
  EXPECT_NE(log.text().find("XELIS set_extranonce: the extra nonce must be 64 hex digits"),
            std::string::npos);
}

}  // namespace
