// What option handling asks of other subsystems; each owner provides the real function.
#pragma once

// --list-gpu: prints the GPUs of the system (GPU discovery provides it).
void list_gpus_for_option();
