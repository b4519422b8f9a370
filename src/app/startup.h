// The main thread's start-up sequence; returns the process exit status.
#pragma once

int vek_main(int argc, char** argv);
