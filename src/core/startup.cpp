#include "core/startup.h"

#include <cstdio>

int vek_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  puts("vek: start-up sequence not assembled yet");
  return 0;
}
