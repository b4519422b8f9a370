// The GPU control threads' loops: take each job, upload it, launch batches, validate every
// reported nonce on the CPU and hand good solutions to the submission path.
#pragma once

struct work;

// gpu_index: the position in the selected-GPU list (= the miner id). Both return 1 after an
// error with everything released; gpu_pepew_loop returns 0 when the module has no PEPEPOW kernel;
// with --time-limit, both return gpu_loop_time_up (resources released) once the limit has passed
// since the loop started, so that the miner thread ends the run as a CPU thread would.
constexpr int gpu_loop_time_up = 2;
int gpu_hoohash_loop(int gpu_index, work& w);
int gpu_pepew_loop(int gpu_index, work& w);
