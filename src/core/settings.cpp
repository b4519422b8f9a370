/*
 * Defines the global settings and modes, and resets the modes to their start-up values.
 */
#include "core/settings.h"

miner_settings settings;
runtime_modes modes;

void runtime_modes_reset() {
  modes.xel_mode = false;
  modes.algo_index = algo_index_xelisv3;
}
