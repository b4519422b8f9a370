// Writes a job's data into the device symbols of a GPU's loaded module.
#pragma once

#include <cstdint>

#include "algo/hoohash.h"

struct gpu_ctx;

// The float-float form of the matrix for GPUs without full-rate FP64: hi is the nearest float,
// lo the nearest float of the remainder.
void gpu_split_matrix(const hoohash_matrix& matrix, float hi[4096], float lo[4096]);
// W = k * 1e-4 for every nibble k, in the same float-float form.
void gpu_nibble_weight_tables(float hi[16], float lo[16]);

// The prepared matrix M x 1e-4 (d_mat_scaled_gbl), rounded as the hash rounds it.
void gpu_prepare_scaled_matrix(const hoohash_matrix& matrix, double scaled[4096]);

// Writes const_mat (full_fp64) or const_mat_f_h, const_mat_f_l, d_mat_fp64_gbl, c_div_uv_h and
// c_div_uv_l; a missing symbol is reported and skipped. Images that define d_mat_scaled_gbl also
// get the prepared matrix there. `gpu` is the index shown in messages.
void gpu_upload_matrix(gpu_ctx& ctx, const hoohash_matrix& matrix, bool full_fp64, int gpu);

// c_PrevHeader, c_Target, the matrix and the job block (ctx.job must be filled in).
void gpu_upload_hoohash_job(gpu_ctx& ctx, const hoohash_matrix& matrix, int gpu);

// c_PepewHdr76, c_Target (the little-endian target words byte-reversed), the matrix and the job
// block.
void gpu_upload_pepew_job(gpu_ctx& ctx, const uint8_t header80[80], const uint32_t target_le[8],
                          const hoohash_matrix& matrix, int gpu);

// The job block alone (after each launch).
void gpu_upload_job_block(gpu_ctx& ctx);

// d_exp_threshold from --exp-threshold, once per control thread start.
void gpu_set_exp_threshold(gpu_ctx& ctx, int gpu);

// Zeroes g_abort_flag in the module of the calling thread's current device, if one is loaded.
void gpu_clear_abort_flag();
