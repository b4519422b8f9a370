// The autotuner's cache file: its name, the text format, strict parsing of planted or damaged
// files, and the atomic write with mode 0644. Also the budget variable and the data-centre test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fee/fee_window.h"
#include "gpu/autotune.h"
#include "gpu/autotune_cache.h"
#include "gpu_test_util.h"
#include "test_log_capture.h"

namespace {

using gpu_test::scratch_folder;

autotune_result sample() {
  autotune_result r;
  r.threads_per_block = 256;
  r.num_blocks = 272;
  r.batch_size = 4800000;
  r.best_hashrate = 1234567890.0;
  r.median_time = 0.1123456;
  r.stddev_time = 0;
  r.warp_fill = 0.5;
  return r;
}

const char* const sample_text =
    "threads_per_block=256\nnum_blocks=272\nbatch_size=4800000\nbest_hashrate=1.23457e+09\n"
    "median_time=0.112346\nstddev_time=0\nwarp_fill=0.5\n";

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AutotuneCacheName, SanitisedModelCapabilitySmsAndSlot) {
  struct row {
    const char* name;
    int major, minor, sms, device;
    const char* file;
  };
  const row rows[] = {
      {"NVIDIA GeForce RTX 3090", 8, 6, 82, 0,
       ".vek_autotune_NVIDIA_GeForce_RTX_3090_sm86_sms82_dev0.txt"},
      {"Tesla-V100_SXM2 16GB", 7, 0, 80, 3,
       ".vek_autotune_Tesla-V100_SXM2_16GB_sm70_sms80_dev3.txt"},
      {"", 10, 0, 132, 11, ".vek_autotune_gpu_sm100_sms132_dev11.txt"},
      {"../../etc/passwd", 8, 9, 1, 0, ".vek_autotune_______etc_passwd_sm89_sms1_dev0.txt"},
      {"caf\xc3\xa9", 8, 6, 2, 1, ".vek_autotune_caf___sm86_sms2_dev1.txt"},
  };
  for (const row& r : rows)
    EXPECT_EQ(autotune_cache_file_name(r.name, r.major, r.minor, r.sms, r.device), r.file)
        << r.name;
  EXPECT_EQ(autotune_cache_path("/opt/miner", "f.txt"), "/opt/miner/f.txt");
  EXPECT_EQ(autotune_cache_path("/opt/miner/", "f.txt"), "/opt/miner/f.txt");
  EXPECT_EQ(autotune_cache_path("/", "f.txt"), "/f.txt");
  EXPECT_EQ(autotune_cache_path(".", "f.txt"), "./f.txt");
}

TEST(AutotuneCacheFormat, FixedLinesAndARoundTrip) {
  EXPECT_EQ(autotune_cache_format(sample()), sample_text);
  autotune_result back;
  ASSERT_TRUE(autotune_cache_parse(sample_text, &back));
  EXPECT_EQ(back.threads_per_block, 256);
  EXPECT_EQ(back.num_blocks, 272);
  EXPECT_EQ(back.batch_size, 4800000);
  EXPECT_DOUBLE_EQ(back.best_hashrate, 1.23457e9);
  EXPECT_DOUBLE_EQ(back.median_time, 0.112346);
  EXPECT_DOUBLE_EQ(back.warp_fill, 0.5);
  EXPECT_TRUE(autotune_cache_usable(back, 1024, 17408));
}

TEST(AutotuneCacheParse, DamagedAndHostileFiles) {
  struct row {
    std::string text;
    bool parses;
    bool usable;  // on a device allowing 1024 threads a block and 4 x 68 x 64 blocks
  };
  const std::string good = sample_text;
  const row rows[] = {
      {good, true, true},
      {"threads_per_block=256\n", true, false},  // no blocks, no batch: the search runs
      {"threads_per_block=256\nnum_blocks=8\nbatch_size=1", true, true},  // no final line feed
      {"# tuned\n\nthreads_per_block=256\nnum_blocks=8\nbatch_size=10\ncolour=blue\nnonsense\n",
       true, true},
      {"threads_per_block=256\r\nnum_blocks=8\r\nbatch_size=10\r\n", true, true},  // CRLF
      {good + "threads_per_block=128\n", true, true},  // the later line wins
      {good + "threads_per_block=0\n", true, false},
      {good + "num_blocks=-5\n", true, false},
      {good + "batch_size=-1\n", true, false},
      {good + "threads_per_block=2048\n", true, false},  // more than the device allows
      {good + "num_blocks=17408\n", true, true},         // 4 x 68 SMs x 64 one-warp blocks
      {good + "num_blocks=17409\n", true, false},        // more than any search chooses
      {good + "=7\n", true, true},                       // empty key: unknown
      {good + "threads_per_block=abc\n", false, false},
      {good + "threads_per_block=\n", false, false},
      {good + "threads_per_block= 256\n", false, false},
      {good + "threads_per_block=256 \n", false, false},
      {good + "threads_per_block=+256\n", false, false},
      {good + "threads_per_block=0x100\n", false, false},
      {good + "num_blocks=2147483648\n", false, false},  // beyond 32 bits
      {good + "num_blocks=-2147483649\n", false, false},
      {good + "batch_size=99999999999999999999999\n", false, false},
      {good + "threads_per_block=256=1\n", false, false},
      {good + std::string("threads_per_block=25\0"
                          "6\n",
                          22),
       false, false},
      {good + "best_hashrate=nan\n", false, false},
      {good + "best_hashrate=inf\n", false, false},
      {good + "median_time=1e999\n", false, false},
      {good + "warp_fill=0.5.5\n", false, false},
      {good + "warp_fill=" + std::string(100, '1') + "\n", false, false},
      {good + "best_hashrate=1e-3\n", true, true},
      {"", true, false},
  };
  for (const row& r : rows) {
    autotune_result parsed;
    const bool parses = autotune_cache_parse(r.text, &parsed);
    EXPECT_EQ(parses, r.parses) << r.text;
    if (parses) {
      EXPECT_EQ(autotune_cache_usable(parsed, 1024, 17408), r.usable) << r.text;
    }
  }
  EXPECT_EQ(autotune_max_blocks(68, 2048, 32), 17408);
  EXPECT_EQ(autotune_max_blocks(2, 1536, 32), 384);
  EXPECT_EQ(autotune_max_blocks(0, 1536, 0), 4);
  autotune_result last;
  ASSERT_TRUE(autotune_cache_parse(good + "threads_per_block=128\n", &last));
  EXPECT_EQ(last.threads_per_block, 128);
}

TEST(AutotuneCacheFile, ReadsOnlySmallRegularFiles) {
  scratch_folder dir;
  autotune_result r;
  EXPECT_FALSE(autotune_cache_read(dir / "missing.txt", &r));
  EXPECT_TRUE(autotune_cache_read(dir.write("good.txt", sample_text), &r));
  EXPECT_EQ(r.num_blocks, 272);
  EXPECT_FALSE(autotune_cache_read(
      dir.write("big.txt", std::string(sample_text) + std::string(5000, '#')), &r));
  EXPECT_FALSE(autotune_cache_read(dir.write("bad.txt", "threads_per_block=x\n"), &r));
  EXPECT_FALSE(autotune_cache_read(dir.path(), &r)) << "a folder";
  // A planted FIFO must neither hang the reader nor count as a file.
  ASSERT_EQ(mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
  EXPECT_FALSE(autotune_cache_read(dir / "fifo.txt", &r));
}

TEST(AutotuneCacheFile, WriteIsAtomicMode0644AndReplacesAPlantedLink) {
  scratch_folder dir;
  const std::string victim = dir.write("victim.txt", "keep me\n");
  const std::string path = dir / ".vek_autotune_x_sm86_sms2_dev0.txt";
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  const mode_t old_mask = umask(077);
  const autotune_cache_write_outcome w = autotune_cache_write(path, sample());
  umask(old_mask);
  ASSERT_EQ(w.status, autotune_cache_write_status::ok);
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link itself is replaced";
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(read_text(path), sample_text);
  EXPECT_EQ(read_text(victim), "keep me\n");
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    entries += entry.exists() ? 1 : 0;
  EXPECT_EQ(entries, 2u) << "no temporary file left behind";

  // A second write replaces the first whole.
  autotune_result other = sample();
  other.threads_per_block = 64;
  ASSERT_EQ(autotune_cache_write(path, other).status, autotune_cache_write_status::ok);
  autotune_result back;
  ASSERT_TRUE(autotune_cache_read(path, &back));
  EXPECT_EQ(back.threads_per_block, 64);

  const autotune_cache_write_outcome missing =
      autotune_cache_write(dir / "no/such/folder.txt", sample());
  EXPECT_EQ(missing.status, autotune_cache_write_status::open_failed);
  EXPECT_EQ(missing.error, ENOENT);
}

TEST(AutotuneBudget, DecimalSecondsOrNone) {
  const std::pair<const char*, double> rows[] = {
      {nullptr, 0}, {"", 0},
      {"0", 0},     {"1", 1},
      {"2.5", 2.5}, {"120", 120},
      {".5", 0.5},  {"-1", 0},
      {"1e3", 0},   {"abc", 0},
      {"1.2.3", 0}, {".", 0},
      {" 5", 0},    {"99999999999999999", 0},
  };
  for (const auto& [text, seconds] : rows)
    EXPECT_DOUBLE_EQ(autotune_budget_seconds(text), seconds) << (text ? text : "(unset)");
}

TEST(AutotuneDatacentre, CapabilityRegistersAndModelNames) {
  struct row {
    const char* name;
    int major;
    int registers;
    bool datacentre;
  };
  const row rows[] = {
      {"NVIDIA H100 PCIe", 9, 65536, true},     {"NVIDIA GeForce RTX 5090", 12, 65536, true},
      {"Some Card", 8, 131072, true},           {"Some Card", 8, 131071, false},
      {"Tesla v100-SXM2-16GB", 7, 65536, true}, {"NVIDIA TITAN V", 7, 65536, true},
      {"NVIDIA L40s", 8, 65536, true},          {"NVIDIA GeForce RTX 3080", 8, 65536, false},
      {"NVIDIA TITAN Xp", 6, 65536, false},     {"", 7, 65536, false},
  };
  for (const row& r : rows) {
    fee_shared.datacentre_gpu = 0;
    stream_capture out(stdout);
    EXPECT_EQ(is_datacentre_gpu(r.name, r.major, r.registers), r.datacentre) << r.name;
    out.text();
    EXPECT_EQ(fee_shared.datacentre_gpu.load(), r.datacentre ? 1 : 0) << r.name;
  }
  // The messages: the model-name one only while the flag is clear, the registers one every time.
  fee_shared.datacentre_gpu = 0;
  stream_capture out(stdout);
  is_datacentre_gpu("NVIDIA A100", 8, 65536);
  is_datacentre_gpu("NVIDIA A100", 8, 65536);
  is_datacentre_gpu("X", 9, 65536);
  is_datacentre_gpu("X", 8, 262144);
  is_datacentre_gpu("X", 8, 262144);
  const std::string text = out.text();
  size_t count = 0;
  for (size_t at = text.find("Data Centre class GPU detected, DevFee increase to 5.0%");
       at != std::string::npos; at = text.find("Data Centre class GPU detected", at + 1))
    count++;
  EXPECT_EQ(count, 3u) << text;
  EXPECT_EQ(text.find("Next-Gen architecture detected"), std::string::npos)
      << "the flag was already set";
  fee_shared.datacentre_gpu = 0;
}

}  // namespace
