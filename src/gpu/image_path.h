// Where a GPU's kernel image file is found: the file name for its compute capability and the
// search through the environment overrides, the program's folder and the install folders.
#pragma once

#include <string>
#include <vector>

// The image file name for a capability (major * 10 + minor), or null when none is built for it.
const char* gpu_image_file_for(int capability);

// What the search looks at, taken from the environment and the running program.
struct gpu_image_search {
  std::string cubin_path;  // VEK_CUBIN_PATH: the whole path of one file ("" when unset)
  std::string cubin_dir;   // VEK_CUBIN_DIR: a folder holding the images ("" when unset)
  // Folders tried after the overrides, in order: <program folder>/fatbins, fatbins (relative to
  // the working directory), then the install folders.
  std::vector<std::string> folders;
};

// The search for this process: the two environment variables, the folder of /proc/self/exe and
// the fixed folders.
gpu_image_search gpu_image_search_from_environment();
// The folders tried after the overrides for a program in program_dir ("" when unknown).
std::vector<std::string> gpu_image_folders(const std::string& program_dir);

// "dir/name", or "dirname" when dir already ends in '/' or '\'.
std::string gpu_join_path(const std::string& dir, const std::string& name);

struct gpu_image_lookup {
  std::string path;                   // the first candidate that is a regular file; "" when none
  std::vector<std::string> warnings;  // override candidates that were set but missing, to be logged
};
gpu_image_lookup gpu_resolve_image(const gpu_image_search& search, const std::string& file);

// Whether any image file of any capability exists where the search looks (tells a build or an
// install without images from a missing image for one capability).
bool gpu_any_image_present(const gpu_image_search& search);
