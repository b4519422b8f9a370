// The fee window decision, its time limit and the crediting rule, as tables.
#include <gtest/gtest.h>

#include "fee/fee_window.h"

namespace {

struct decide_case {
  const char* name;
  fee_decision_input in;
  fee_action expected;
};

fee_decision_input hoosat(uint64_t u, uint64_t d, bool active) {
  fee_decision_input in;
  in.user = u;
  in.devfee = d;
  in.window_active = active;
  in.hoosat = true;
  return in;
}

fee_decision_input with(fee_decision_input in, void (*change)(fee_decision_input&)) {
  change(in);
  return in;
}

TEST(FeeDecide, Table) {
  auto pepepow = [](uint64_t u, uint64_t d, bool active) {
    fee_decision_input in;
    in.user = u;
    in.devfee = d;
    in.window_active = active;
    in.pepepow = true;
    return in;
  };
  const decide_case cases[] = {
      {"no shares at all", hoosat(0, 0, false), fee_action::none},
      {"49 user shares: too early", hoosat(49, 0, false), fee_action::none},
      {"50th user share opens the first window", hoosat(50, 0, false), fee_action::generic_start},
      {"first fee share closes it (1/51)", hoosat(50, 1, true), fee_action::generic_end},
      {"window open below target continues", hoosat(80, 1, true), fee_action::generic_continue},
      {"1/66 is still above 1.5 %", hoosat(65, 1, false), fee_action::none},
      {"1/67 is below: next window at u = 66", hoosat(66, 1, false), fee_action::generic_start},
      {"exactly on target counts as reached", hoosat(197, 3, true), fee_action::generic_end},
      {"testnet never opens a window",
       with(hoosat(500, 0, false), [](fee_decision_input& i) { i.testnet = true; }),
       fee_action::none},
      {"testnet still closes a running window",
       with(hoosat(50, 5, true), [](fee_decision_input& i) { i.testnet = true; }),
       fee_action::generic_end},
      {"Hoosat nonce mode never switches",
       with(hoosat(500, 0, false), [](fee_decision_input& i) { i.nonce_mode = true; }),
       fee_action::none},
      {"4.995 %: 3/63 opens",
       with(hoosat(60, 3, false), [](fee_decision_input& i) { i.increase = true; }),
       fee_action::generic_start},
      {"4.995 %: 3/60 = 5 % does not",
       with(hoosat(57, 3, false), [](fee_decision_input& i) { i.increase = true; }),
       fee_action::none},
      {"4.995 %: 1.5 % target would have opened at 3/200",
       with(hoosat(197, 3, true), [](fee_decision_input& i) { i.increase = true; }),
       fee_action::generic_continue},
      {"XELIS uses the generic branch",
       with(hoosat(50, 0, false),
            [](fee_decision_input& i) {
              i.hoosat = false;
              i.xelis = true;
            }),
       fee_action::generic_start},
      {"no coin: nothing",
       with(hoosat(50, 0, false), [](fee_decision_input& i) { i.hoosat = false; }),
       fee_action::none},
      {"PEPEPOW opens its own window", pepepow(50, 0, false), fee_action::pepepow_start},
      {"PEPEPOW window below target continues", pepepow(100, 1, true),
       fee_action::pepepow_continue},
      {"PEPEPOW window at target ends", pepepow(50, 1, true), fee_action::pepepow_end},
      {"PEPEPOW above target, no window: generic branch does nothing", pepepow(50, 1, false),
       fee_action::none},
  };
  for (const decide_case& c : cases) {
    fee_decision d = devfee_decide(c.in);
    EXPECT_EQ(static_cast<int>(d.action), static_cast<int>(c.expected)) << c.name;
  }
}

TEST(FeeDecide, RatioIsFeeOverAll) {
  fee_decision d = devfee_decide(hoosat(99, 1, true));
  EXPECT_DOUBLE_EQ(d.ratio, 0.01);
  EXPECT_DOUBLE_EQ(devfee_share_target(false), 0.015);
  EXPECT_DOUBLE_EQ(devfee_share_target(true), 0.04995);
}

// Over a long run the decision keeps the fee share within one share of 1.5 %.
TEST(FeeDecide, LongRunStaysOnTarget) {
  uint64_t u = 0, d = 0;
  bool active = false;
  for (int share = 0; share < 5000; share++) {
    if (active)
      d++;
    else
      u++;
    fee_decision r = devfee_decide(hoosat(u, d, active));
    if (r.action == fee_action::generic_start) active = true;
    if (r.action == fee_action::generic_end) active = false;
  }
  const double expected = 0.015 * static_cast<double>(u + d);
  EXPECT_NEAR(static_cast<double>(d), expected, 1.0);
}

struct expiry_case {
  bool hoosat, active;
  int64_t start, now;
  bool expected;
};

TEST(FeeWindowLimit, Table) {
  const expiry_case cases[] = {
      {true, true, 1000, 2799, false},  {true, true, 1000, 2800, true},
      {true, true, 1000, 9000, true},   {true, false, 1000, 9000, false},
      {false, true, 1000, 9000, false}, {true, true, 0, 9000, false},
  };
  for (const expiry_case& c : cases)
    EXPECT_EQ(devfee_window_expired(c.hoosat, c.active, c.start, c.now, 1800), c.expected)
        << c.start << " -> " << c.now << " hoosat=" << c.hoosat << " active=" << c.active;
}

// A verdict belongs to the connection it came on, whatever the window flag says by then.
TEST(FeeCredit, FollowsTheConnection) {
  EXPECT_TRUE(devfee_share_is_fee(false, false, true));   // fee share accepted after its window
  EXPECT_FALSE(devfee_share_is_fee(true, false, false));  // user share accepted inside a window
  EXPECT_TRUE(devfee_share_is_fee(false, true, true));    // nonce mode, fee connection
  EXPECT_FALSE(devfee_share_is_fee(false, true, false));
}

}  // namespace
