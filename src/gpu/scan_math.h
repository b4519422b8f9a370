// The arithmetic of the GPU scan loops: batch sizing, nonce advance and the nonce-base generator.
#pragma once

#include <cstdint>

constexpr uint64_t gpu_initial_nonces_per_launch = 10000;
constexpr uint64_t gpu_min_nonces_per_launch = 1000;
constexpr uint64_t gpu_max_nonces_per_launch = 120000000;
constexpr double gpu_launch_target_seconds = 0.198;
// Each GPU's nonce base is offset by its index times this, so GPUs of one job start apart.
constexpr uint64_t gpu_nonce_base_spacing = 120000000;

// How far the job block's nonce base moves after a launch: n rounded up to a multiple of the
// launch's threads, or one nonce per thread when n is 0.
uint64_t gpu_nonce_advance(uint64_t nonces_per_launch, unsigned blocks, unsigned threads_per_block);

// The next launch's size from the last one's: scaled so a launch takes about 198 ms, within
// [1000, 120000000]; unchanged when the launch was too short to measure or hashed nothing.
uint64_t gpu_next_nonces_per_launch(uint64_t nonces_per_launch, double seconds, uint64_t hashes);

// Process-wide xorshift64* (seeded once from the time, the process id, a stack address and the
// cycle counter); thread-safe.
uint64_t gpu_nonce_random();
// The generator's step on a given state (for tests): advances *state and returns the value.
uint64_t gpu_xorshift64star(uint64_t* state);
