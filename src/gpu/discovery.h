// Finding the GPUs to mine on, and the device table printed for --list-gpu and at preparation.
#pragma once

#include <string>

// Start-up (main thread, before any other thread exists), GPU mode without --gpu-id: probes
// device indices 0..11, each in a child process so that this process does not initialise the
// driver, and fills settings.gpu_ids with those that work. None: logs "No CUDA devices found!"
// and ends the process with status 1 through cleanup_and_exit.
void gpu_discover();

// Prints the table of CUDA devices, marking those not selected, and reports strong-FP64 cards to
// the fee accounting. Initialises the driver in this process.
void gpu_list_devices();

// The CUDA device count after loading and initialising the driver; false with a reason (the
// loader's text or the driver's error text) when that fails.
bool gpu_device_count(int* count, std::string* reason);

// The CUDA device index of GPU index gpu: entry gpu of settings.gpu_ids (device 0 when the list
// is empty).
int gpu_selected_device(int gpu);
