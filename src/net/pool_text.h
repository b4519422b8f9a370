// Text that came from a pool (job ids, reject reasons, extranonces, messages), made safe to print.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Longest piece of pool text a log line shows.
constexpr size_t pool_text_max_shown = 200;

// text with control characters (and DEL) replaced by '?' and, when longer than max_shown, cut to
// that many bytes followed by "...(N bytes)", so a pool can neither rewrite the terminal, forge log
// lines nor flood the log.
std::string pool_text(std::string_view text, size_t max_shown = pool_text_max_shown);
