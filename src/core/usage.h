// Help, version and usage-error texts of the command line.
#pragma once

#include <cstdio>

// The usage line, the general options and (GPU builds) the GPU options.
void print_usage(FILE* out);

// Build, compiler and library versions.
void print_version(FILE* out);

// "Try `vek_gpu --help' ..." on standard error, then exit status 1.
[[noreturn]] void usage_error();
