// The compiled hash must not contain fused multiply-add: contraction changes digests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(strict_fp_build_Threaded, hash_library_has_no_fma_instructions) {
  const std::string library = std::string(VEK_BINARY_DIR) + "/src/algo/libvek_algo.a";
  FILE* pipe = popen(("objdump -d --no-show-raw-insn '" + library + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string member, offenders;
  size_t instructions = 0;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    const std::string text(line);
    if (text.find("file format") != std::string::npos) member = text.substr(0, text.find(':'));
    if (text.find(":\t") != std::string::npos) ++instructions;
    for (const char* op : {"vfmadd", "vfmsub", "vfnmadd", "vfnmsub"}) {
      if (text.find(op) != std::string::npos) offenders += member + ": " + text;
    }
  }
  pclose(pipe);
  EXPECT_GT(instructions, 1000u) << "objdump produced no disassembly of " << library;
  EXPECT_EQ(offenders, "");
}

}  // namespace
