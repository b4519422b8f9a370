// The GPU control threads' loops: take each job, upload it, launch batches, validate every
// reported nonce on the CPU and hand good solutions to the submission path.
#pragma once

struct work;

// gpu_index: the position in the selected-GPU list (= the miner id). Both return 1 after an
// error with everything released; gpu_pepew_loop returns 0 when the module has no PEPEPOW kernel.
int gpu_hoohash_loop(int gpu_index, work& w);
int gpu_pepew_loop(int gpu_index, work& w);
