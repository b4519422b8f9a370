// --coinbase-addr: a Base58Check address turned into the output script of block templates.
#include <cstdio>
#include <cstring>
#include <openssl/sha.h>
#include <string>
#include <vector>

#include "core/options_internal.h"
#include "core/settings.h"
#include "core/usage.h"

namespace {

// The position of a character in this text is its digit value; the alphabet has no '0', 'O', 'I'
// or 'l', so those characters fail strchr and reject the address.
const char base58_alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Big-endian base-58 to bytes; each leading '1' stands for one zero byte.
bool base58_decode(const char* text, std::vector<unsigned char>* out) {
  size_t length = strlen(text);
  // The 64-character cap bounds the accumulator, and an empty text is refused before any digit is
  // read.
  if (length == 0 || length > 64) return false;
  std::vector<unsigned char> value;  // little-endian base-256 accumulator
  for (size_t i = 0; i < length; i++) {
    const char* digit = strchr(base58_alphabet, text[i]);
    if (digit == nullptr) return false;
    unsigned carry = static_cast<unsigned>(digit - base58_alphabet);
    for (unsigned char& byte : value) {
      // Multiplies the whole number by 58 and adds the new digit, one byte at a time from the
      // least significant; for example, "21" gives {1} after '2', then 58*1+0 = 58.
      carry += 58u * byte;
      byte = static_cast<unsigned char>(carry & 0xff);
      carry >>= 8;
    }
    for (; carry != 0; carry >>= 8) value.push_back(static_cast<unsigned char>(carry & 0xff));
  }
  out->clear();
  // Leading '1' digits add nothing to the accumulator, so their zero bytes are restored here ahead
  // of the big-endian copy; "1" alone decodes to one zero byte.
  for (size_t i = 0; i < length && text[i] == '1'; i++) out->push_back(0);
  out->insert(out->end(), value.rbegin(), value.rend());
  return true;
}

// Version byte, 20-byte hash and a 4-byte double-SHA-256 checksum.
bool address_payload(const char* address, unsigned char* version, unsigned char hash[20]) {
  std::vector<unsigned char> bytes;
  // Any other decoded length is refused before hashing, so bytes 21..24 are the checksum compared
  // below.
  if (!base58_decode(address, &bytes) || bytes.size() != 25) return false;
  unsigned char first[SHA256_DIGEST_LENGTH];
  unsigned char second[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), 21, first);
  SHA256(first, sizeof first, second);
  if (memcmp(second, bytes.data() + 21, 4) != 0) return false;
  *version = bytes[0];
  memcpy(hash, bytes.data() + 1, 20);
  return true;
}

}  // namespace

void apply_coinbase_addr_option(const char* argument) {
  unsigned char version = 0;
  unsigned char hash[20];
  if (!address_payload(argument, &version, hash)) {
    fprintf(stderr, "invalid address -- '%s'\n", argument);
    usage_error();
  }
  std::vector<uint8_t> script;
  // Every version except these two, including unknown ones, gets the second script form.
  if (version == 5 || version == 196) {  // pay-to-script-hash (main and test networks)
    script = {0xa9, 0x14};
    script.insert(script.end(), hash, hash + 20);
    script.push_back(0x87);
  } else {  // pay-to-public-key-hash
    script = {0x76, 0xa9, 0x14};
    script.insert(script.end(), hash, hash + 20);
    script.insert(script.end(), {0x88, 0xac});
  }
  settings.coinbase_script = script;
}
