// The program's entry point: everything else lives in vekcore.
#include "app/startup.h"
#include "gpu/smoke.h"

int main(int argc, char** argv) {
  // A smoke-test child started by a GPU control thread runs the test and nothing else of the
  // program: no banner, no options, no threads.
  if (gpu_smoke_child_requested(argc, argv)) return gpu_smoke_child_main(argc, argv);
  return vek_main(argc, argv);
}
