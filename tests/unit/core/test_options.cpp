// Command-line options: ranges, URL rules, identity, hidden passwords, lists and flags.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/url_rules.h"
#include "test_log_capture.h"
#include "test_options_support.h"

namespace {

// Tests that also check refusals run death-test children: the name puts them under ThreadSanitizer too.
class options_refusal_Threaded : public options_test {};

struct range_case {
  std::vector<std::string> arguments;
  bool accepted;
  std::function<double()> value;  // read after an accepted parse
  double expected;
};

TEST_F(options_refusal_Threaded, numeric_ranges_accept_the_edges_and_reject_beyond) {
  const std::vector<range_case> cases = {
      {{"-t", "0"}, true, [] { return settings.cpu_threads; }, 0},
      {{"--cpu-threads", "9999"}, true, [] { return settings.cpu_threads; }, 9999},
      {{"-t", "10000"}, false, nullptr, 0},
      {{"-t", "-1"}, false, nullptr, 0},
      {{"-t", "4threads"}, false, nullptr, 0},
      {{"-t", "abc"}, false, nullptr, 0},
      {{"-t", ""}, false, nullptr, 0},
      {{"-t", " 3 "}, true, [] { return settings.cpu_threads; }, 3},
      {{"-t", "4.900000"}, true, [] { return settings.cpu_threads; }, 4},  // how a JSON real arrives
      {{"-t", "4.5.1"}, false, nullptr, 0},
      {{"--retries", "abc"}, false, nullptr, 0},
      {{"--max-diff", "lots"}, false, nullptr, 0},
      {{"--max-diff", "0.5"}, true, [] { return settings.max_diff; }, 0.5},
      {{"-f", "2x"}, false, nullptr, 0},
      {{"--cpu-affinity", "cpu0"}, false, nullptr, 0},
      {{"-r", "-1"}, true, [] { return settings.retries; }, -1},
      {{"-r", "-2"}, false, nullptr, 0},
      {{"--stale-limit", "0"}, true, [] { return settings.stale_limit; }, 0},
      {{"--stale-limit", "-1"}, true, [] { return settings.stale_limit; }, -1},
      {{"--stale-limit", "65"}, false, nullptr, 0},
      {{"-f", "0"}, false, nullptr, 0},
      {{"--diff", "-2"}, true, [] { return settings.diff_factor; }, -2},
      {{"--diff-factor", "nan"}, false, nullptr, 0},
      {{"-m", "4"}, true, [] { return settings.diff_factor; }, 0.25},
      {{"--diff-multiplier", "0"}, false, nullptr, 0},
      {{"-R", "0"}, false, nullptr, 0},
      {{"--retry-pause", "9999"}, true, [] { return settings.retry_pause; }, 9999},
      {{"-s", "0"}, false, nullptr, 0},
      {{"-T", "99999"}, true, [] { return settings.timeout; }, 99999},
      {{"--timeout", "100000"}, false, nullptr, 0},
      {{"--cpu-priority", "5"}, true, [] { return settings.cpu_priority; }, 5},
      {{"--cpu-priority", "6"}, false, nullptr, 0},
      {{"--rejects-to-flip", "0"}, false, nullptr, 0},
      {{"--starvation-seconds", "4"}, false, nullptr, 0},
      {{"--starvation-seconds", "5"}, true, [] { return settings.starvation_seconds; }, 5},
      {{"--gpu-cpu-threads", "10000"}, false, nullptr, 0},
      {{"--time-limit", "-5"}, false, nullptr, 0},
      {{"--time-limit", "3600"}, true, [] { return settings.time_limit; }, 3600},
      {{"-t", "99999999999999999999"}, false, nullptr, 0},
  };
  for (const range_case& c : cases) {
    std::string shown = c.arguments[0] + " " + c.arguments[1];
    test_argv args({c.arguments[0], c.arguments[1]});
    if (c.accepted) {
      reset_options_state();
      stream_capture quiet(stdout);
      parse_command_line(args.argc(), args.argv());
      quiet.text();
      EXPECT_DOUBLE_EQ(c.value(), c.expected) << shown;
    } else {
      EXPECT_EXIT(
          {
            freopen("/dev/null", "w", stdout);
            parse_command_line(args.argc(), args.argv());
          },
          ::testing::ExitedWithCode(1), usage_error_text)
          << shown;
    }
  }
}

TEST(url_rules, primary_pieces_take_credentials_and_check_schemes) {
  const struct {
    const char* piece;
    url_check status;
    const char* url;
    const char* user;
    const char* password;
  } cases[] = {
      {"stratum+tcp://pool.example:5555", url_check::ok, "stratum+tcp://pool.example:5555", "", ""},
      {"STRATUM+TCPS://pool:1", url_check::ok, "STRATUM+TCPS://pool:1", "", ""},
      {"stratum+tcp://w.rig:s3cret@pool:1", url_check::ok, "stratum+tcp://w.rig:x@pool:1", "w.rig", "s3cret"},
      {"stratum+tcp://w@pool:1", url_check::ok, "stratum+tcp://w@pool:1", "w", ""},
      {"stratum+tcp://a:b:c@d@pool:1", url_check::ok, "stratum+tcp://a:x@pool:1", "a", "b:c@d"},
      {"127.0.0.1:8080", url_check::ok, "http://127.0.0.1:8080", "", ""},
      {"u:p@node:8080", url_check::ok, "http://node:8080", "u", "p"},
      {"ws://node:8080/json_rpc", url_check::ok, "ws://node:8080/json_rpc", "", ""},
      {"ftp://pool:1", url_check::unknown_protocol, "", "", ""},
      {"stratum+udp://pool:1", url_check::unknown_protocol, "", "", ""},
      {"/socket", url_check::invalid, "", "", ""},
      {"", url_check::invalid, "", "", ""},
      {"user@", url_check::invalid, "", "user", ""},
      // A pool has no default port: without one nothing would tell where to connect.
      {"stratum+tcp://pool.example", url_check::no_port, "", "", ""},
      {"stratum+tcps://pool.example:", url_check::no_port, "", "", ""},
      {"stratum+tcp://w:s3cret@pool", url_check::no_port, "", "w", "s3cret"},
      {"stratum+tcp://pool:0", url_check::no_port, "", "", ""},
      {"stratum+tcp://pool:5555x", url_check::no_port, "", "", ""},
      {"stratum+tcp://[::1]", url_check::no_port, "", "", ""},
      {"stratum+tcp://[::1]:3333", url_check::ok, "stratum+tcp://[::1]:3333", "", ""},
      {"127.0.0.1", url_check::no_port, "", "", ""},
      {"ws://node/json_rpc", url_check::ok, "ws://node/json_rpc", "", ""},  // ws has its own port
  };
  for (const auto& c : cases) {
    pool_url parsed = parse_primary_url(c.piece);
    EXPECT_EQ(parsed.status, c.status) << c.piece;
    if (c.status == url_check::ok) {
      EXPECT_EQ(parsed.url, c.url) << c.piece;
    }
    EXPECT_EQ(parsed.user, c.user) << c.piece;
    EXPECT_EQ(parsed.password, c.password) << c.piece;
    EXPECT_EQ(parsed.edited.find(c.password[0] ? c.password : "\x01"), std::string::npos)
        << "the shown text never carries the password: " << c.piece;
  }
}

TEST(url_rules, backup_urls_lose_the_password_and_schemeless_ones_the_user) {
  const struct {
    const char* text;
    url_check status;
    const char* url;
    const char* edited;
  } cases[] = {
      {"stratum+tcp://u:p@h:1", url_check::ok, "stratum+tcp://u@h:1", "stratum+tcp://u@h:1"},
      {"stratum+tcps://h:1", url_check::ok, "stratum+tcps://h:1", "stratum+tcps://h:1"},
      {"u:p@h:1", url_check::ok, "http://h:1", "u@h:1"},
      {"h:1", url_check::ok, "http://h:1", "h:1"},
      {"u@", url_check::invalid, "", "u@"},
      {"u:p@/x", url_check::invalid, "", "u@/x"},
      {"gopher://h", url_check::unknown_protocol, "", "gopher://h"},
      {"stratum+tcp://u:p@h", url_check::no_port, "", "stratum+tcp://u@h"},
      {"h", url_check::no_port, "", "h"},
  };
  for (const auto& c : cases) {
    pool_url parsed = parse_backup_url(c.text);
    EXPECT_EQ(parsed.status, c.status) << c.text;
    EXPECT_EQ(parsed.url, c.url) << c.text;
    EXPECT_EQ(parsed.edited, c.edited) << c.text;
  }
}

TEST(url_rules, rpc_url_forms) {
  const struct {
    const char* text;
    const char* url;  // nullptr: refused
  } cases[] = {
      {"192.168.1.14:5556", "http://192.168.1.14:5556"},
      {"10.0.0.1", "http://10.0.0.1:5556"},
      {"10.0.0.1:65535", "http://10.0.0.1:65535"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"[fe80::1]", "http://[fe80::1]:5556"},
      {"::1", "http://[::1]:5556"},
      {"", nullptr},
      {"node.local:5556", nullptr},
      {"10.0.0.1:0", nullptr},
      {"10.0.0.1:65536", nullptr},
      {"10.0.0.1:12x", nullptr},
      {"10.0.0.1:+5", nullptr},
      {"10.0.0.1:", nullptr},
      {"[::1", nullptr},
      {"[]:1", nullptr},
      {"[zz::]:1", nullptr},
      {"[::1]x", nullptr},
      {"1.2.3.4.5", nullptr},
  };
  for (const auto& c : cases) {
    std::string url;
    bool ok = rpc_url_from_argument(c.text, &url);
    EXPECT_EQ(ok, c.url != nullptr) << c.text;
    if (ok && c.url != nullptr) {
      EXPECT_EQ(url, c.url) << c.text;
    }
  }
}

TEST(url_rules, user_name_splits_into_wallet_and_worker) {
  const struct {
    std::string user;
    std::string wallet;
    std::string worker;
  } cases[] = {
      {"hoosat:qabc.rig1", "hoosat:qabc", "rig1"},
      {"wallet/rig2", "wallet", "rig2"},
      {"a.b/c", "a", "b/c"},
      {"w. \trig3 trailing", "w", "rig3"},
      {"w.rig\r\n", "w", "rig"},
      {"w", "w", ""},
      {"w.", "w", ""},
      {"w.  ", "w", ""},
      {std::string(200, 'W'), std::string(127, 'W'), ""},
      {"w." + std::string(50, 'r'), "w", std::string(31, 'r')},
  };
  for (const auto& c : cases) {
    std::string wallet, worker;
    split_user_name(c.user, &wallet, &worker);
    EXPECT_EQ(wallet, c.wallet) << c.user;
    EXPECT_EQ(worker, c.worker) << c.user;
  }
}

TEST_F(options_test, schemeless_primary_url_selects_xelis_websocket_solo) {
  stream_capture out(stdout);
  parse({"-o", "127.0.0.1:8080"});
  std::string log = out.text();
  EXPECT_EQ(settings.primary_url, "ws://127.0.0.1:8080");
  EXPECT_EQ(settings.primary_url_copy, "ws://127.0.0.1:8080");
  EXPECT_TRUE(settings.xel_ws_solo);
  EXPECT_FALSE(settings.have_stratum);
  EXPECT_FALSE(settings.want_stratum);
  EXPECT_TRUE(settings.no_gbt && settings.no_getwork);
  EXPECT_NE(log.find("Auto-converting XELIS URL from http://127.0.0.1:8080 to ws://127.0.0.1:8080"), std::string::npos);
  EXPECT_NE(log.find("XELIS WebSocket SOLO mode: ws://127.0.0.1:8080"), std::string::npos);
}

TEST_F(options_test, benchmark_keeps_a_non_stratum_url_out_of_solo_mode) {
  parse({"--benchmark", "-o", "https://node:1"});
  EXPECT_EQ(settings.primary_url, "https://node:1");
  EXPECT_FALSE(settings.xel_ws_solo);
  EXPECT_FALSE(settings.have_stratum);
  EXPECT_FALSE(settings.want_stratum);
}

TEST_F(options_test, primary_url_with_credentials_sets_user_and_password) {
  parse({"-o", "stratum+tcp://hoosat:qaddr.rig7:pw@pool:5555"});
  EXPECT_EQ(settings.primary_url, "stratum+tcp://hoosat:x@pool:5555")
      << "the first colon separates user and password";
  parse({"-o", "stratum+tcps://addr.rig7:pw@pool:5555"});
  EXPECT_EQ(settings.primary_url, "stratum+tcps://addr.rig7:x@pool:5555");
  EXPECT_EQ(settings.user, "addr.rig7");
  EXPECT_EQ(settings.wallet, "addr");
  EXPECT_EQ(settings.worker, "rig7");
  EXPECT_EQ(settings.pass, "pw");
  EXPECT_EQ(settings.userpass, "addr.rig7:pw");
  EXPECT_TRUE(settings.have_stratum);
  EXPECT_TRUE(settings.want_stratum);
}

TEST_F(options_test, one_argument_holds_primary_and_backups_and_a_second_o_keeps_them) {
  stream_capture out(stdout);
  parse({"-o", "stratum+tcp://a:1 stratum+tcp://u:secret@b:2,stratum+tcps://c:3", "-o", "stratum+tcp://d:4"});
  std::string log = out.text();
  EXPECT_EQ(settings.primary_url, "stratum+tcp://d:4");
  ASSERT_EQ(settings.backup_urls.size(), 2u);
  EXPECT_EQ(settings.backup_urls[0], "stratum+tcp://u:x@b:2");
  EXPECT_EQ(settings.backup_urls[1], "stratum+tcps://c:3");
  EXPECT_EQ(settings.first_backup_url, "stratum+tcp://u:x@b:2");
  EXPECT_EQ(settings.user, "") << "a backup's user name must not replace the primary pool's";
  EXPECT_NE(log.find("Configured 2 backup stratum URL(s)."), std::string::npos);
  EXPECT_NE(log.find("  backup[1] = stratum+tcps://c:3"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(options_test, backup_pieces_skip_bad_ones_and_stop_at_five) {
  stream_capture out(stdout);
  parse({"-o", "stratum+tcp://p:1,/bad,ftp://x,stratum+tcp://noport,stratum+tcp://b1:1,stratum+tcp://b2:1,stratum+tcp://b3:1,"
               "stratum+tcp://b4:1,stratum+tcp://b5:1,stratum+tcp://b6:1",
         "-O", "stratum+tcp://b7:1"});
  std::string log = out.text();
  ASSERT_EQ(settings.backup_urls.size(), 5u);
  EXPECT_EQ(settings.backup_urls[4], "stratum+tcp://b5:1");
  EXPECT_NE(log.find("Skipping invalid backup URL -- '/bad'"), std::string::npos);
  EXPECT_NE(log.find("Skipping unknown backup protocol -- 'ftp://x'"), std::string::npos);
  EXPECT_NE(log.find("Skipping backup URL without a port -- 'stratum+tcp://noport'"), std::string::npos);
  EXPECT_NE(log.find("Added backup stratum (total now 5)"), std::string::npos);
}

TEST_F(options_test, backup_option_hides_the_password_in_argv) {
  stream_capture out(stdout);
  test_argv args = parse({"-O", "stratum+tcp://u:hunter2@h:1", "-O", "u:p@h2:2"});
  ASSERT_EQ(settings.backup_urls.size(), 2u);
  EXPECT_EQ(settings.backup_urls[0], "stratum+tcp://u@h:1");
  EXPECT_EQ(settings.backup_urls[1], "http://h2:2");
  EXPECT_EQ(args.raw(2).find("hunter2"), std::string::npos);
  EXPECT_STREQ(args.argv()[2], "stratum+tcp://u@h:1");
}

TEST_F(options_test, password_is_hidden_in_argv_and_survives_a_second_pass) {
  test_argv args({"-p", "topsecret", "--pass=other", "-t", "2"});
  parse_command_line(args.argc(), args.argv());
  EXPECT_EQ(settings.pass, "other");
  EXPECT_EQ(args.raw(2), std::string("x\0\0\0\0\0\0\0\0\0", 10));
  EXPECT_EQ(args.raw(3), std::string("--pass=x\0\0\0\0\0", 13));
  settings.pass = "from-config-file";
  parse_command_line(args.argc(), args.argv());
  EXPECT_EQ(settings.pass, "other") << "the command line still overrides the file on the second pass";
}

TEST_F(options_test, empty_password_is_kept_and_nothing_is_overwritten) {
  test_argv args = parse({"-p", ""});
  EXPECT_EQ(settings.pass, "");
  parse({"-p", "x"});
  EXPECT_EQ(settings.pass, "x");
}

TEST_F(options_test, user_option_fills_identity_fields) {
  parse({"-u", "hoosat:qxyz.rig 9"});
  EXPECT_EQ(settings.user, "hoosat:qxyz.rig 9");
  EXPECT_EQ(settings.wallet, "hoosat:qxyz");
  EXPECT_EQ(settings.submit_wallet, "hoosat:qxyz");
  EXPECT_EQ(settings.worker, "rig");
}

TEST_F(options_refusal_Threaded, api_bind_forms) {
  const struct {
    const char* argument;
    const char* host;
    int port;
  } cases[] = {
      {"0.0.0.0:4000", "0.0.0.0", 4000}, {":4050", "127.0.0.1", 4050}, {"192.168.1.2", "192.168.1.2", 4048},
      {"0", "127.0.0.1", 0},             {"[::1]:5000", "::1", 5000},  {"::", "::", 4048},
      {"4100", "127.0.0.1", 4100},
  };
  for (const auto& c : cases) {
    reset_options_state();
    parse({"-b", c.argument});
    EXPECT_EQ(settings.api_host, c.host) << c.argument;
    EXPECT_EQ(settings.api_port, c.port) << c.argument;
  }
  for (const char* refused : {"127.0.0.1:70000", "garbage", "localhost", "127.0.0.1:4x", "300.1.1.1",
                              "1.2.3.4.5", "10.0.0.0/33", "127.0.0.1,pool.local", ":"}) {
    test_argv bad({"--api-bind", refused});
    EXPECT_EXIT(parse_command_line(bad.argc(), bad.argv()), ::testing::ExitedWithCode(1), usage_error_text)
        << refused;
  }
  for (const char* list : {"10.9.8.7,127.0.0.1", "192.168.1.0/24", " 10.1"}) {
    reset_options_state();
    parse({"-b", list});
    EXPECT_EQ(settings.api_host, list);
  }
  reset_options_state();
  parse({"-b", "W:0.0.0.0:4050"});
  EXPECT_EQ(settings.api_host, "W:0.0.0.0");
  EXPECT_EQ(settings.api_port, 4050);
}

TEST_F(options_refusal_Threaded, rpc_url_option_stores_and_rejects) {
  stream_capture out(stdout);
  parse({"--rpc-url", "192.168.1.14"});
  EXPECT_NE(out.text().find("RPC URL set to http://192.168.1.14:5556"), std::string::npos);
  EXPECT_EQ(settings.rpc_url, "http://192.168.1.14:5556");
  test_argv bad({"--rpc-url", "bridge.local"});
  EXPECT_EXIT(parse_command_line(bad.argc(), bad.argv()), ::testing::ExitedWithCode(1), usage_error_text);
}

TEST_F(options_refusal_Threaded, gpu_id_list_keeps_twelve_and_rejects_out_of_range) {
  stream_capture out(stdout);
  parse({"--gpu-id", "0,1,2,3,4,5,6,7,8,9,10,11,12,99"});
  parse({"--gpu-id", "3,63"});
  std::string log = out.text();
  EXPECT_NE(log.find("Selected 12 GPU(s):"), std::string::npos);
  EXPECT_EQ(settings.gpu_ids, (std::vector<int>{3, 63})) << "a new list replaces the old one";
  reset_options_state();
  stream_capture again(stdout);
  parse({"--gpu-id", "0,1,2,3,4,5,6,7,8,9,10,11,12,99"});
  again.text();
  EXPECT_EQ(settings.gpu_ids.size(), 12u);
  EXPECT_EQ(settings.gpu_ids.back(), 11);
  for (const char* bad : {"1,64", "-1"}) {
    test_argv args({"--gpu-id", bad});
    EXPECT_EXIT(
        {
          freopen("/dev/null", "w", stdout);
          parse_command_line(args.argc(), args.argv());
        },
        ::testing::ExitedWithCode(1), usage_error_text)
        << bad;
  }
}

TEST_F(options_test, gpu_clock_and_fan_lists_fill_records_and_skip_bad_entries) {
  stream_capture out(stdout);
  parse({"--gpu-oc", "0:1500:800:100,1:1400,12:1000,2,3:x", "--gpu-fan", "1:70,4:150,13:50"});
  std::string log = out.text();
  const gpu_clock_record& first = settings.gpu_clocks[0];
  EXPECT_EQ(first.core_clock, 1500);
  EXPECT_EQ(first.mem_clock, 800);
  EXPECT_EQ(first.core_offset, 100);
  EXPECT_EQ(first.enabled, 1);
  const gpu_clock_record& second = settings.gpu_clocks[1];
  EXPECT_EQ(second.core_clock, 1400);
  EXPECT_EQ(second.mem_clock, -1);
  EXPECT_EQ(second.core_offset, 0);
  EXPECT_EQ(second.fan_speed, 70);
  EXPECT_EQ(settings.gpu_clocks[4].enabled, 0) << "a fan speed above 100% is refused";
  EXPECT_EQ(settings.gpu_clocks[3].enabled, 0);
  EXPECT_TRUE(settings.fake_x);
  EXPECT_NE(log.find("Storing OC for GPU 0: core 1500, mem 800, offset 100"), std::string::npos);
  EXPECT_NE(log.find("Storing OC for GPU 1: core 1400, mem unset, offset unset"), std::string::npos);
  EXPECT_NE(log.find("Invalid format for oc settings: 12:1000 (expected GPU_INDEX:CORE_CLOCK[:MEM_CLOCK[:CORE_OFFSET]])"),
            std::string::npos);
  EXPECT_NE(log.find("Invalid format for oc settings: 3:x"), std::string::npos);
  EXPECT_NE(log.find("Storing Fan Speed for FAN 1: 70%"), std::string::npos);
  EXPECT_NE(log.find("Invalid format for oc settings: 13:50 (expected FAN_INDEX:FANSPEED"), std::string::npos);
}

TEST_F(options_test, empty_gpu_lists_only_warn) {
  stream_capture out(stdout);
  parse({"--gpu-oc=", "--gpu-fan="});
  std::string log = out.text();
  EXPECT_NE(log.find("No GPU clock settings provided."), std::string::npos);
  EXPECT_NE(log.find("No GPU fan settings provided."), std::string::npos);
  EXPECT_FALSE(settings.fake_x);
}

TEST_F(options_test, exp_threshold_accepts_zero_to_two_in_single_precision) {
  const struct {
    const char* argument;
    float expected;
  } cases[] = {{"1.2", 1.2f}, {"2.0", 2.0f}, {"2.00000005", 2.0f}, {"0", 1.6f},
               {"2.1", 1.6f}, {"-1", 1.6f},  {"nan", 1.6f},       {"1e-50", 1.6f}};
  for (const auto& c : cases) {
    reset_options_state();
    stream_capture out(stdout);
    parse({"--exp-threshold", c.argument});
    std::string log = out.text();
    EXPECT_EQ(settings.exp_threshold, c.expected) << c.argument;
    EXPECT_NE(log.find("Overriding exp threshold to"), std::string::npos);
    EXPECT_EQ(log.find("Ignoring Invalid exp-threshold") != std::string::npos, c.expected == 1.6f) << c.argument;
  }
}

TEST_F(options_test, devfee_mode_ignores_case_and_is_always_switch_for_gpus) {
  stream_capture out(stdout);
  parse({"--devfee_mode", "NONCE"});
  EXPECT_FALSE(settings.fee_switch_mode);
  parse({"--devfee_mode", "Switch"});
  EXPECT_TRUE(settings.fee_switch_mode);
  settings.gpu_mode = true;
  parse({"--devfee_mode", "nonce"});
  EXPECT_TRUE(settings.fee_switch_mode);
  EXPECT_NE(out.text().find("DevFee mode is always switch for vek_gpu"), std::string::npos);
}

TEST_F(options_test, cpu_affinity_and_ignored_threads_respect_the_cpu_count) {
  cpu_count = 4;
  const struct {
    const char* mask;
    uint64_t expected;
  } cases[] = {{"0x5", 0x5}, {"3", 3}, {"0x10", 0xf}, {"16", 0xf}, {"0", 0xf}, {"0XF", 0xf}};
  for (const auto& c : cases) {
    parse({"--cpu-affinity", c.mask});
    EXPECT_EQ(settings.cpu_affinity, c.expected) << c.mask;
    EXPECT_TRUE(settings.cpu_affinity_given);
  }
  stream_capture out(stdout);
  parse({"--cpu-threads-ignore", "1"});
  EXPECT_EQ(settings.cpu_threads, 3);
  parse({"--cpu-threads-ignore", "9"});
  EXPECT_EQ(settings.cpu_threads, 1) << "never zero, which would mean every CPU";
  EXPECT_NE(out.text().find("Reduce CPU threads by 9 to 1"), std::string::npos);
}

TEST_F(options_test, coin_and_mode_switches) {
  stream_capture out(stdout);
  parse({"--pepepow"});
  EXPECT_TRUE(settings.pepepow_mode);
  EXPECT_EQ(modes.algo_index.load(), algo_index_hoohashv110);
  EXPECT_EQ(settings.starvation_seconds, 180);
  parse({"--xel", "-q"});
  EXPECT_TRUE(modes.xel_mode.load());
  EXPECT_EQ(modes.algo_index.load(), algo_index_xelisv3) << "every option first selects the XELIS index";
  parse({"--mrr", "--same-stratum"});
  EXPECT_TRUE(settings.opt_vek);
  EXPECT_FALSE(settings.same_stratum);
  EXPECT_NE(out.text().find("Same stratum not possible in MRR mode"), std::string::npos);
  reset_options_state();
  parse({"--same-stratum", "-S", "--no-stratum", "--hide-diff", "--no-cpu-validate"});
  EXPECT_TRUE(settings.same_stratum);
  EXPECT_TRUE(settings.use_syslog && settings.no_color);
  EXPECT_FALSE(settings.want_stratum);
  EXPECT_FALSE(settings.show_diff);
  EXPECT_FALSE(settings.cpu_validate);
}

TEST_F(options_test, unknown_options_and_stray_arguments_are_reported_and_skipped) {
  stream_capture out(stdout);
  parse({"--bogus", "-Z", "--proxy=socks5://h:1", "--userpass=a:b", "-t", "3", "stray", "--cert"});
  std::string log = out.text();
  EXPECT_NE(log.find("Ignoring unknown option '--bogus'"), std::string::npos) << log;
  EXPECT_NE(log.find("Ignoring unknown option '-Z'"), std::string::npos);
  EXPECT_EQ(log.find("'-Z'"), log.rfind("'-Z'")) << "reported once, not again for later options";
  EXPECT_NE(log.find("Ignoring unknown option '--proxy=socks5://h:1'"), std::string::npos);
  EXPECT_NE(log.find("Ignoring unknown option '--userpass=a:b'"), std::string::npos);
  EXPECT_NE(log.find("Ignoring non-option argument -- 'stray'"), std::string::npos);
  EXPECT_NE(log.find("Ignoring unknown option '--cert'"), std::string::npos) << "missing argument";
  EXPECT_EQ(settings.cpu_threads, 3);
}

TEST_F(options_refusal_Threaded, tls_options) {
  std::string pairs, expected;
  for (int i = 0; i < 32; i++) {
    pairs += std::string(i ? ":" : "") + "AB";
    expected += "ab";
  }
  parse({"--tls-fingerprint", pairs, "--no-tls-verify", "--cert=/etc/pool.pem"});
  EXPECT_EQ(settings.tls_fingerprint, expected);
  EXPECT_TRUE(settings.no_tls_verify);
  EXPECT_EQ(settings.cert_file, "/etc/pool.pem");
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), "zz" + std::string(62, 'a'),
                                 std::string()}) {
    test_argv args({"--tls-fingerprint", bad});
    EXPECT_EXIT(parse_command_line(args.argc(), args.argv()), ::testing::ExitedWithCode(1),
                "invalid TLS fingerprint") << bad;
  }
}

}  // namespace
