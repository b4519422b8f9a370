// The library loaders behind cuda_driver_load and nvml_load, taking the library to open, so tests
// can point them at a missing file or at a library without the entry points.
#pragma once

#include <cstddef>
#include <string>

#include "gpu/driver_api.h"

// Opens `library` (dlopen, RTLD_NOW | RTLD_LOCAL) and fills `table` by symbol name. On failure the
// library is closed again, `table` is left unusable and `reason` says why. The handle of a
// successful load stays open for the life of the process.
bool load_cuda_driver_from(const char* library, cuda_driver_table* table, std::string* reason);
bool load_nvml_from(const char* library, nvml_table* table, std::string* reason);

// A loader message fit for one log line: control characters dropped, at most max_bytes long.
std::string loader_message(const char* text, size_t max_bytes = 200);
