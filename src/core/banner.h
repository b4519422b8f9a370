// Program identity from the executable's name, and the banner printed before anything else.
#pragma once

#include <string>

struct program_identity {
  bool gpu_mode = false;  // name begins with "vek_gpu" or "vek_xpu"
  bool xpu_mode = false;  // name begins with "vek_xpu"
};

// Judges the base name of argv0 (a null or empty name is the CPU build).
program_identity identity_from_program_name(const char* argv0);

// Sets the mode flags; a GPU-named program also gets share-based fee windows, API port 4049 and
// its twelve clock records cleared.
void apply_program_identity(const char* argv0);

// The banner's fee line for what this build charges: the nominal rates of the coins that have a
// payout address, "no DevFee" for those that have none.
std::string banner_fee_line(bool hoosat_fee, bool xelis_fee);

// The banner, on standard output, in the form for the current mode flags and the build's fees.
void print_banner(bool hoosat_fee, bool xelis_fee);
