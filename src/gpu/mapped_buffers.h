// The pinned host buffers a GPU's mining kernel writes into (found flag, result, hash counter,
// spare), each mapped into the device's address space.
#pragma once

#include "gpu/gpu_ctx.h"

// Allocates and zeroes the four buffers of ctx with its context current; sets ctx.buffers_ready.
// On any failure frees what it obtained and returns false.
bool gpu_alloc_mapped_buffers(gpu_ctx& ctx);
// Frees whatever buffers ctx holds (its context current) and clears ctx.buffers_ready.
void gpu_free_mapped_buffers(gpu_ctx& ctx);
