// vek_hashcheck's xelis lines: the published cases through the program, and hostile lines refused
// one by one without stopping the rest.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const std::string tool = std::string(VEK_BINARY_DIR) + "/vek_hashcheck";

struct run_result {
  std::string out;
  int status = -1;
};

run_result run_tool(const std::string& input, const std::string& name) {
  const std::string path = std::string(VEK_BINARY_DIR) + "/hashcheck_xelis_" + name + ".txt";
  std::ofstream(path) << input;
  run_result r;
  FILE* pipe = popen((tool + " < '" + path + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

const std::string zero_work(224, '0');
const std::string zero_hash = "69ac67285efd5ca22afc05c4ecee5bda169de4e9ef08fa39d4a6798494cd67a3";
const std::string sample_work =
    "acec6cd4b51f6d2d2cf236e18f85592cb36c27bf2074e5213f822178b959928d0a4fb76bee7a5cde19865a6b746eec"
    "35ff05d67e18d861c794effd66c7b8e8fd9e9156bb70514e46506e21259fe9c601b26cd2646d9b6a7c7c535932c573"
    "e7204a025c2f19dc87f97aacdc898fea44bc";
const std::string sample_hash = "f208b0decb1b68bb162844494f4f41538a650a74c22999155ca30ccee79c4653";

TEST(xelis_hashcheck_Threaded, published_cases) {
  const run_result r = run_tool("xelis " + zero_work + "\nxelis\t" + sample_work + "\r\n", "good");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, zero_hash + "\n" + sample_hash + "\n");
}

TEST(xelis_hashcheck_Threaded, bad_lines_fail_without_stopping_the_rest) {
  std::string not_hex = zero_work;
  not_hex[101] = 'g';
  const std::string bad[] = {
      "xelis",                            // no work
      "xelis " + zero_work.substr(2),     // one byte short
      "xelis " + zero_work + "00",        // one byte long
      "xelis " + zero_work.substr(1),     // odd digit count
      "xelis " + not_hex,                 // a non-hex digit
      "xelis " + zero_work + " 1",        // trailing field
      "XELIS " + zero_work,               // the keyword is exact
      "xelis " + std::string(2000, '0'),  // longer than a line may be
  };
  std::string input = "xelis " + zero_work + "\n";
  for (const auto& line : bad) input += line + "\nxelis " + zero_work + "\n";
  const run_result r = run_tool(input, "bad");
  EXPECT_EQ(r.status, 1);
  std::string expected;
  for (size_t k = 0; k <= std::size(bad); ++k) expected += zero_hash + "\n";
  EXPECT_EQ(r.out, expected);
}

}  // namespace
