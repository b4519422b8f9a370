// Kernel image file names by compute capability and the search for the file.
#include "gpu/image_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/host_files.h"
#include "gpu/driver_loader.h"

namespace {

// Pairs a compute capability (major * 10 + minor) with the image file built for it;
// gpu_image_file_for returns the first entry whose capability matches exactly.
struct capability_file {
  int capability;
  const char* file;
};
constexpr capability_file image_files[] = {
    {52, "vek_gpu_sm52.cubin"},   {60, "vek_gpu_sm60.cubin"},   {61, "vek_gpu_sm61.cubin"},
    {62, "vek_gpu_sm62.cubin"},   {70, "vek_gpu_sm70.cubin"},   {75, "vek_gpu_sm75.cubin"},
    {80, "vek_gpu_sm80.cubin"},   {86, "vek_gpu_sm86.cubin"},   {87, "vek_gpu_sm87.cubin"},
    {88, "vek_gpu_sm88.cubin"},   {89, "vek_gpu_sm89.cubin"},   {90, "vek_gpu_sm90.cubin"},
    {100, "vek_gpu_sm100.cubin"}, {103, "vek_gpu_sm103.cubin"}, {110, "vek_gpu_sm110.cubin"},
    {120, "vek_gpu_sm120.cubin"}, {121, "vek_gpu_sm121.cubin"},
};

// Fixed install folders, tried in this order after <program folder>/fatbins and the working
// directory's fatbins.
constexpr const char* install_folders[] = {"/usr/local/share/vek_gpu/fatbins",
                                           "/usr/share/vek_fpu/fatbins", "/opt/vek_gpu/fatbins",
                                           "/hive/miners/custom/vek_gpu/fatbins"};

// Environment values are the user's text: shown bounded and without control characters.
constexpr size_t shown_path_max = 512;

// Empty paths are rejected before stat, so unset overrides never count as found; directories and
// other non-regular entries also fail.
bool regular_file(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string environment_value(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

std::string program_folder() {
  char target[4096];
  // readlink does not terminate the text, so one byte is kept spare and the string is built from
  // the returned length. On failure (-1) no program folder is returned, and gpu_image_folders then
  // leaves out <program folder>/fatbins.
  const ssize_t length = readlink(host_path("/proc/self/exe").c_str(), target, sizeof target - 1);
  if (length <= 0) return {};
  const std::string path(target, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // A program at the filesystem root gives "/" rather than an empty folder; for example "/vek"
  // gives "/" and "/opt/x/vek" gives "/opt/x".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

const char* gpu_image_file_for(int capability) {
  for (const capability_file& entry : image_files)
    if (entry.capability == capability) return entry.file;
  return nullptr;
}

std::string gpu_join_path(const std::string& dir, const std::string& name) {
  // Avoids a doubled separator: "a/" with "f.cubin" gives "a/f.cubin", and "a" gives the same.
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
  return dir + "/" + name;
}

std::vector<std::string> gpu_image_folders(const std::string& program_dir) {
  std::vector<std::string> folders;
  if (!program_dir.empty()) folders.push_back(gpu_join_path(program_dir, "fatbins"));
  folders.push_back("fatbins");
  for (const char* folder : install_folders) folders.push_back(folder);
  return folders;
}

gpu_image_search gpu_image_search_from_environment() {
  gpu_image_search search;
  search.cubin_path = environment_value("VEK_CUBIN_PATH");
  search.cubin_dir = environment_value("VEK_CUBIN_DIR");
  search.folders = gpu_image_folders(program_folder());
  return search;
}

// Tries VEK_CUBIN_PATH as a whole file first, then VEK_CUBIN_DIR joined with file, then each
// search folder. The first regular file wins. Only overrides that are set but missing add a
// warning; a miss in the fixed folders is silent, and path stays "" when nothing is found.
gpu_image_lookup gpu_resolve_image(const gpu_image_search& search, const std::string& file) {
  gpu_image_lookup lookup;
  if (!search.cubin_path.empty()) {
    if (regular_file(search.cubin_path)) {
      lookup.path = search.cubin_path;
      return lookup;
    }
    lookup.warnings.push_back("VEK_CUBIN_PATH set but file not found: " +
                              loader_message(search.cubin_path.c_str(), shown_path_max));
  }
  if (!search.cubin_dir.empty()) {
    const std::string candidate = gpu_join_path(search.cubin_dir, file);
    if (regular_file(candidate)) {
      lookup.path = candidate;
      return lookup;
    }
    lookup.warnings.push_back("VEK_CUBIN_DIR candidate not found: " +
                              loader_message(candidate.c_str(), shown_path_max));
  }
  for (const std::string& folder : search.folders) {
    const std::string candidate = gpu_join_path(folder, file);
    if (regular_file(candidate)) {
      lookup.path = candidate;
      return lookup;
    }
  }
  return lookup;
}

// Checks the folders in the same order as gpu_resolve_image, with VEK_CUBIN_DIR put in front of
// them. It tries every known image name in each folder, so an image for any capability counts.
bool gpu_any_image_present(const gpu_image_search& search) {
  if (regular_file(search.cubin_path)) return true;
  std::vector<std::string> folders = search.folders;
  if (!search.cubin_dir.empty()) folders.insert(folders.begin(), search.cubin_dir);
  for (const std::string& folder : folders)
    for (const capability_file& entry : image_files)
      if (regular_file(gpu_join_path(folder, entry.file))) return true;
  return false;
}
