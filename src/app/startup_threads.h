// The steps of start-up that reach into other subsystems: GPU discovery, the service threads in their
// fixed order, the miners, and the final wait. Each subsystem plugs in here with one call.
#pragma once

// GPU discovery when a GPU build was given no --gpu-id list.
void discover_gpus_step();

// The user connection starts without a XELIS job.
void clear_xelis_ready_step();

// Starts workio, the XELIS node receiver, the user stratum, the fee stratum, the API and the sensors
// threads in that order. Returns 0, or the status the process must end with.
int start_service_threads();

// Builds the first current work, starts the miner threads and logs what runs.
void start_miners_step();

// Waits until the work I/O thread ends (or, without one, until the run flag clears).
void wait_for_end_step();
