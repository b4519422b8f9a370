// One statistics thread per GPU: a sample of the GPU's counters and NVML readings every second
// into its window and record, and, in the leading thread, the status block every 30 seconds.
#pragma once

// Starts the statistics thread of GPU index gpu unless it runs; called by the GPU's control thread
// once its geometry is settled (after the autotuner).
void gpu_stats_thread_start(int gpu);
// Stops the thread and waits for it (the end of the GPU's loop; the same control thread).
void gpu_stats_thread_stop(int gpu);
