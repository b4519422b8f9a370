// vek_hashcheck as a program: the vector files piped through it, the detail form, bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vector_files.h"

namespace {

const std::string tool = std::string(VEK_BINARY_DIR) + "/vek_hashcheck";

struct run_result {
  std::string out;
  int status = -1;
};

// Writes input to a file in the build tree and runs the tool on it (stdout captured, stderr
// discarded).
run_result run_tool(const std::string& args, const std::string& input, const std::string& name) {
  const std::string path = std::string(VEK_BINARY_DIR) + "/hashcheck_input_" + name + ".txt";
  std::ofstream(path) << input;
  run_result r;
  FILE* pipe = popen((tool + " " + args + " < '" + path + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(hashcheck_tool_Threaded, hoohash_and_pepew_vectors) {
  std::string input, expected, expected_node;
  for (const auto& r : vectors::load("hoohash_v110.tsv")) {
    input += r[0] + " " + r[1] + " " + r[2] + "\n";
    expected += r[3] + "\n";
    expected_node += r[5] + "\n";
  }
  input += "# comments and blank lines are skipped\n\n";
  for (const auto& r : vectors::load("pepew.tsv")) {
    input += "pepew " + r[0] + "\n";
    expected += r[1] + "\n";
    expected_node += r[3] + "\n";
  }
  const run_result plain = run_tool("", input, "vectors");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, expected);
  const run_result node = run_tool("--node --trig=libc", input, "vectors_node");
  EXPECT_EQ(node.status, 0);
  EXPECT_EQ(node.out, expected_node);
}

TEST(hashcheck_tool_Threaded, detail_line_carries_the_stages) {
  const auto rows = vectors::load("hoohash_v110_stages.tsv");
  const auto& r = rows.front();
  const run_result result = run_tool("--detail", r[0] + " " + r[1] + " " + r[2] + "\n", "detail");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, r[8] + " header_digest=" + r[3] + " P=" + r[4] + " transforms=" + r[5] +
                            " product=" + r[7] + "\n");
}

TEST(hashcheck_tool_Threaded, bad_lines_fail_without_stopping_the_rest) {
  const auto rows = vectors::load("hoohash_v110.tsv");
  const std::string good = rows[0][0] + " " + rows[0][1] + " " + rows[0][2] + "\n";
  const std::string input = "zz 1 2\n" + good + rows[0][0] + " -1 2\n" + rows[0][0] + " 1 2 3\n" +
                            "pepew 00\n" + rows[0][0] + " 18446744073709551616 1\n" + good;
  const run_result result = run_tool("", input, "bad");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.out), (std::vector<std::string>{rows[0][3], rows[0][3]}));
  EXPECT_EQ(run_tool("--no-such-option", "", "usage").status, 2);
}

}  // namespace
