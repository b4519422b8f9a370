// A DNS server's reply to our A query: the answer records after the question, which the first two
// bytes place (as the length of the question we sent). Only an address of four numbers can come out.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/resolver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in(data, size);
  const uint8_t control = in.byte();
  fuzz::reset_settings(fuzz::dialect::htn, control & 0x80);
  // The question of a query for a name of up to 255 bytes: header, name, type and class.
  const size_t question_end = 12 + 1 + (in.byte() | ((control & 1) << 8)) + 4;
  // An exact copy, so reading past the datagram is reading past the allocation.
  std::vector<uint8_t> reply(in.rest_data(), in.rest_data() + in.rest_size());
  // dns_lookup_with_server parses only replies with a header and more than the question.
  if (reply.size() < 12 || reply.size() <= question_end) return 0;
  std::optional<std::string> address = dns_parse_answers(reply.data(), reply.size(), question_end);
  if (address) {
    in_addr parsed{};
    FUZZ_CHECK(inet_pton(AF_INET, address->c_str(), &parsed) == 1);
  }
  return 0;
}
