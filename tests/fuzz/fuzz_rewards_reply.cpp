// A bridge's rewards reply (the body of the HTTP answer): blocks counted once each into the totals.
#include <string>

#include "fuzz_support.h"
#include "net/rewards.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t control = in.byte();
  fuzz::reset_settings(fuzz::dialect::htn, control & 0x80);
  const std::string body = in.rest();
  reset_rewards_state();

  const int fresh = rewards_take_reply(body, control & 0x7f, control & 1);
  FUZZ_CHECK(fresh >= -1);
  const rewards_totals first = current_rewards_totals();
  FUZZ_CHECK(first.lifetime_blue == static_cast<uint32_t>(fresh < 0 ? 0 : fresh));
  // The same reply again brings nothing new.
  const int repeated = rewards_take_reply(body, control & 0x7f, control & 1);
  FUZZ_CHECK(repeated == (fresh < 0 ? -1 : 0));
  const rewards_totals second = current_rewards_totals();
  FUZZ_CHECK(second.lifetime_blue == first.lifetime_blue);
  FUZZ_CHECK(second.lifetime_atoms == first.lifetime_atoms);
  FUZZ_CHECK(second.lifetime_last_paid == first.lifetime_last_paid);
  reset_rewards_state();
  return 0;
}
