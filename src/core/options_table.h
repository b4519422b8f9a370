// The option table: long names, argument requirements and dispatch ids, in the order JSON keys are read.
#pragma once

#include <cstddef>
#include <getopt.h>

extern const char short_options[];

// getopt_long's table, ending with an all-zero entry.
extern const struct option long_options[];

// Entries before the terminator.
size_t long_option_count();
