// Printable, bounded copies of pool text for log lines.
#include "net/pool_text.h"

std::string pool_text(std::string_view text, size_t max_shown) {
  const bool cut = text.size() > max_shown;
  std::string out(cut ? text.substr(0, max_shown) : text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (cut) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}
