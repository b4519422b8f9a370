// Hex text to bytes and bytes to lower-case hex text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Decodes len bytes from hexstr (two digits per byte, either case) into out.
// Stops at the end of the text, at a lone last digit ("hex2bin str truncated") or at a pair that is
// not two hex digits ("hex2bin failed on '%s'"); bytes decoded before the stop stay written.
// Returns true only when all len bytes were decoded.
bool hex2bin(unsigned char* out, const char* hexstr, size_t len);

// Writes 2*len lower-case digits and a terminating NUL into out (at least 2*len+1 bytes).
void bin2hex(char* out, const unsigned char* in, size_t len);

// The same as a string.
std::string bin2hex(const unsigned char* in, size_t len);
