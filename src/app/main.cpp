// The program's entry point: everything else lives in vekcore.
#include "app/startup.h"

int main(int argc, char** argv) { return vek_main(argc, argv); }
