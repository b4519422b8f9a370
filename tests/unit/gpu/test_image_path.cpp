// Kernel image names by capability and the search for the image file.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gpu/image_path.h"
#include "gpu/module_loader.h"
#include "gpu_test_util.h"

namespace {

using gpu_test::scoped_env;
using gpu_test::scratch_folder;

TEST(GpuImageFile, OneFilePerBuiltCapability) {
  struct row {
    int capability;
    const char* file;
  };
  const row rows[] = {
      {52, "vek_gpu_sm52.cubin"},   {75, "vek_gpu_sm75.cubin"},   {86, "vek_gpu_sm86.cubin"},
      {88, "vek_gpu_sm88.cubin"},   {100, "vek_gpu_sm100.cubin"}, {103, "vek_gpu_sm103.cubin"},
      {110, "vek_gpu_sm110.cubin"}, {120, "vek_gpu_sm120.cubin"}, {121, "vek_gpu_sm121.cubin"}};
  // Each built capability has its own file; the numbers in between and outside the list give
  // nullptr.
  for (const row& r : rows) EXPECT_STREQ(gpu_image_file_for(r.capability), r.file) << r.capability;
  for (int unknown : {0, 35, 50, 53, 72, 101, 122, -1})
    EXPECT_EQ(gpu_image_file_for(unknown), nullptr) << unknown;
}

TEST(GpuImagePath, JoinAddsASlashOnlyWhenMissing) {
  EXPECT_EQ(gpu_join_path("/opt/images", "a.cubin"), "/opt/images/a.cubin");
  EXPECT_EQ(gpu_join_path("/opt/images/", "a.cubin"), "/opt/images/a.cubin");
  // A trailing backslash counts as a separator as well, so no slash is added after it.
  EXPECT_EQ(gpu_join_path("C:\\images\\", "a.cubin"), "C:\\images\\a.cubin");
}

TEST(GpuImagePath, FoldersAfterTheOverridesInOrder) {
  // The program folder's fatbins comes first, then fatbins relative to the working directory, then
  // the fixed install folders.
  const std::vector<std::string> expected = {"/usr/bin/fatbins",
                                             "fatbins",
                                             "/usr/local/share/vek_gpu/fatbins",
                                             "/usr/share/vek_fpu/fatbins",
                                             "/opt/vek_gpu/fatbins",
                                             "/hive/miners/custom/vek_gpu/fatbins"};
  EXPECT_EQ(gpu_image_folders("/usr/bin"), expected);
  // The root folder gives /fatbins without a doubled slash, and an empty program folder leaves the
  // bare relative name.
  EXPECT_EQ(gpu_image_folders("/").front(), "/fatbins");
  EXPECT_EQ(gpu_image_folders("").front(), "fatbins");  // program folder unknown
}

TEST(GpuImagePath, OverridesWinAndMissingOnesWarnAndFallThrough) {
  scratch_folder root;
  const std::string file = "vek_gpu_sm86.cubin";
  const std::string whole = root.write("custom/mine.cubin", "image");
  const std::string in_dir = root.write("dir/" + file, "image");
  const std::string in_program = root.write("bin/fatbins/" + file, "image");
  // A folder carrying the image's file name must not be taken as the image.
  std::filesystem::create_directories(root / ("notfile/" + file));  // a folder, not a file

  gpu_image_search search;
  search.folders = {root / "bin/fatbins", root / "notfile"};

  search.cubin_path = whole;
  search.cubin_dir = root / "dir";
  // The order is the whole-file override, then the override folder plus the file name, then each
  // search folder; a present override is used without any warning.
  gpu_image_lookup lookup = gpu_resolve_image(search, file);
  EXPECT_EQ(lookup.path, whole);
  EXPECT_TRUE(lookup.warnings.empty());

  search.cubin_path = root / "custom/missing.cubin";
  // A missing whole-file override warns once and the search falls through to the override folder.
  lookup = gpu_resolve_image(search, file);
  EXPECT_EQ(lookup.path, root / "dir" + "/" + file);
  ASSERT_EQ(lookup.warnings.size(), 1u);
  EXPECT_EQ(lookup.warnings[0],
            "VEK_CUBIN_PATH set but file not found: " + (root / "custom/missing.cubin"));

  search.cubin_dir = root / "dir/";  // trailing slash: no doubled slash
  EXPECT_EQ(gpu_resolve_image(search, file).path, in_dir);

  search.cubin_path.clear();
  search.cubin_dir = root / "empty";
  // An empty whole-file override is skipped silently, while a missing override-folder candidate
  // warns with the joined path before the program's fatbins is used.
  lookup = gpu_resolve_image(search, file);
  EXPECT_EQ(lookup.path, in_program);
  ASSERT_EQ(lookup.warnings.size(), 1u);
  EXPECT_EQ(lookup.warnings[0], "VEK_CUBIN_DIR candidate not found: " + (root / "empty/") + file);

  search.cubin_dir.clear();
  search.folders = {root / "notfile"};
  // Search folders that only hold a directory of that name give an empty path, and the search
  // folders add no warnings.
  lookup = gpu_resolve_image(search, file);
  EXPECT_EQ(lookup.path, "");
  EXPECT_TRUE(lookup.warnings.empty());
}

TEST(GpuImagePath, WarningsShowTheUsersPathWithoutControlCharacters) {
  gpu_image_search search;
  search.cubin_path = "/no/such\n\033[2Jfile";
  const gpu_image_lookup lookup = gpu_resolve_image(search, "vek_gpu_sm86.cubin");
  ASSERT_EQ(lookup.warnings.size(), 1u);
  // The newline and the escape byte are removed from the shown path, while the printable "[2J"
  // stays.
  EXPECT_EQ(lookup.warnings[0], "VEK_CUBIN_PATH set but file not found: /no/such[2Jfile");
}

TEST(GpuImagePath, EnvironmentAndProgramFolder) {
  scoped_env path("VEK_CUBIN_PATH", "/a/b.cubin");
  // A null value unsets the variable, which leaves cubin_dir empty.
  scoped_env dir("VEK_CUBIN_DIR", nullptr);
  const gpu_image_search search = gpu_image_search_from_environment();
  EXPECT_EQ(search.cubin_path, "/a/b.cubin");
  EXPECT_EQ(search.cubin_dir, "");
  char program[PATH_MAX] = {};
  // readlink does not terminate its result, so the buffer is zeroed and one byte is kept free.
  ASSERT_GT(readlink("/proc/self/exe", program, sizeof program - 1), 0);
  const std::string program_path = program;
  ASSERT_FALSE(search.folders.empty());
  EXPECT_EQ(search.folders.front(), program_path.substr(0, program_path.rfind('/')) + "/fatbins");
}

TEST(GpuImagePath, AnyImagePresentLooksEverywhere) {
  scratch_folder root;
  gpu_image_search search;
  search.folders = {root / "a", root / "b"};
  EXPECT_FALSE(gpu_any_image_present(search));
  root.write("b/vek_gpu_sm61.cubin", "image");
  // A file named like an image counts even for capability 61, which gpu_image_file_for does not
  // list.
  EXPECT_TRUE(gpu_any_image_present(search));
  search.folders = {root / "a"};
  search.cubin_dir = root / "b";
  EXPECT_TRUE(gpu_any_image_present(search));
  search.cubin_dir.clear();
  root.write("a/unrelated.bin", "x");
  // The override folder is searched too, while a file not named like an image, such as
  // unrelated.bin, does not count.
  EXPECT_FALSE(gpu_any_image_present(search));
}

TEST(GpuImageRead, WholeFileWithinTheCap) {
  scratch_folder root;
  const std::string image(1000, '\x7f');
  const std::string path = root.write("image.cubin", image);
  gpu_image_bytes bytes;
  // A file exactly as large as the cap is accepted.
  ASSERT_EQ(gpu_read_image_file(path, 1000, &bytes), gpu_image_read::ok);
  ASSERT_EQ(bytes.size, image.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data.get()), bytes.size), image);
  // One zero byte is stored past the counted size.
  EXPECT_EQ(bytes.data.get()[bytes.size], 0);  // terminated for a text image

  gpu_image_bytes refused;
  // A cap one byte under the file's size refuses the read and leaves data null.
  EXPECT_EQ(gpu_read_image_file(path, 999, &refused), gpu_image_read::no_memory);
  EXPECT_EQ(refused.data, nullptr);
  EXPECT_EQ(gpu_read_image_file(root / "missing.cubin", 1000, &refused),
            gpu_image_read::open_failed);
  // A directory is neither a missing file nor an oversized one; the read of its contents fails,
  // reported as short_read.
  EXPECT_EQ(gpu_read_image_file(root.path(), 1000, &refused),
            gpu_image_read::short_read);  // a folder
}

}  // namespace
