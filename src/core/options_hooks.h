// What option handling asks of other subsystems. The wiring fills the table in before the command
// line is read; an empty entry means the subsystem is not part of this program.
#pragma once

struct option_hooks {
  // --list-gpu: prints the GPUs of the system (GPU discovery).
  void (*list_gpus)() = nullptr;
  // --mrr chose Hoosat: the fee identity is built from the user name (the fee module).
  void (*hoosat_chosen)() = nullptr;
};

// Replaces the table; start-up only, before options are parsed.
void set_option_hooks(const option_hooks& hooks);

// Run by option handling.
void run_list_gpus_hook();
void run_hoosat_chosen_hook();
