// The hooks between modules that must call against the direction of their dependencies: filled in
// once, at the start of start-up, before options are read or any thread starts.
#pragma once

void install_module_hooks();
