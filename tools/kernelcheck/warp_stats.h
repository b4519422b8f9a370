// How the transform path falls on the lanes of a warp: for warps of 32 consecutive nonces walking
// the matrix in step, how often at least one lane takes the transform at an element (the whole
// warp then runs it), and how many of the three formula bands such a step needs.
#pragma once

#include <cstdint>

#include "algo/hoohash.h"

struct warp_tally {
  uint64_t hashes = 0;
  uint64_t lane_transforms = 0;       // transform evaluations, over all lanes
  uint64_t warp_steps = 0;            // element steps of whole warps (4096 per warp)
  uint64_t steps_with_transform = 0;  // steps where at least one active lane transforms
  uint64_t band_runs = 0;             // over those steps, the distinct bands the lanes need
  uint64_t band_lanes[3] = {};        // lane evaluations per band (sin/cos and exp, sin, 1/sqrt)
};

// Adds the warp of nonces first..first+31 of a job (pre_pow_hash, timestamp, its matrix).
void warp_stats_add(const uint8_t pre_pow_hash[32], uint64_t timestamp,
                    const hoohash_matrix& matrix, uint64_t first, warp_tally* tally);
