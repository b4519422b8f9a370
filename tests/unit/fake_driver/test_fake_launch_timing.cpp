// The fake devices' launch-time model: the formula on its own, the device record's model keys, and
// a timing launch through the library, whose events report the modelled time without the launch
// waiting for it.
#include "fake_config.h"
#include "fake_launch_timing.h"
#include "launch_support.h"

namespace {

using namespace fake_test;

fake_launch_shape shape(unsigned sms, int occupancy, uint64_t grid, unsigned block,
                        uint64_t asked) {
  fake_launch_shape s;
  s.sms = sms;
  s.blocks_per_sm = occupancy;
  s.grid = grid;
  s.block = block;
  s.hashes_asked = asked;
  return s;
}

TEST(FakeTimingModel, WavesOccupancyThrashAndPartialWarps) {
  const fake_timing_model model;  // 10 ns a hash, 16 warps hide latency, 25 % thrash, 5 us a launch
  struct row {
    fake_launch_shape s;
    uint64_t ns;
    uint64_t hashes;
    const char* why;
  };
  const row rows[] = {
      // 16 blocks of one warp per SM: saturated; 10 rounds of 16 x 32 lanes x 10 ns x 2 SMs.
      {shape(2, 16, 32, 32, 10240), 5000 + 102400, 10240, "one full wave"},
      // 20 blocks per SM: a full wave, then 4 blocks at a quarter of the throughput.
      {shape(2, 16, 40, 32, 10240), 5000 + 81920 + 81920, 10240, "a tail wave"},
      // 32 warps thrash: 1 / (1 + 0.25 x 16 / 16) = 0.8 of the throughput.
      {shape(2, 1, 2, 1024, 10240), 5000 + 128000, 10240, "too many warps"},
      // 48 threads are two warps, the idle lanes cost too; 2 warps hide 1/8 of the latency.
      {shape(2, 1, 2, 48, 96), 5000 + 10240, 96, "a partial warp"},
      {shape(2, 0, 2, 48, 0), 5000 + 10240, 96,
       "nothing asked: one round; occupancy 0 counts as 1"},
      // 100 nonces over 64 threads: two rounds each, 128 hashes reported.
      {shape(1, 2, 2, 32, 100), 5000 + 2 * 2 * 32 * 10 * 8, 128, "rounded up to whole rounds"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(fake_modelled_ns(model, r.s), r.ns) << r.why;
    EXPECT_EQ(fake_modelled_hashes(r.s), r.hashes) << r.why;
  }
}

TEST(FakeTimingModel, DeviceRecordKeys) {
  std::vector<fake_gpu> gpus;
  std::string error;
  ASSERT_TRUE(fake_parse_gpus("ns_per_hash=250;sat_warps=24;thrash_pct=0;launch_us=0|default",
                              &gpus, &error))
      << error;
  EXPECT_EQ(gpus[0].timing.ns_per_hash, 250u);
  EXPECT_EQ(gpus[0].timing.sat_warps, 24u);
  EXPECT_EQ(gpus[0].timing.thrash_pct, 0u);
  EXPECT_EQ(gpus[0].timing.launch_us, 0u);
  EXPECT_EQ(gpus[1].timing.ns_per_hash, fake_timing_model{}.ns_per_hash);
  for (const char* bad :
       {"ns_per_hash=0", "ns_per_hash=1000000001", "sat_warps=0", "sat_warps=65", "thrash_pct=1001",
        "launch_us=1000001", "ns_per_hash=-1", "ns_per_hash= 5", "ns_per_hash=", "sat_warps=1e1",
        "ns_per_hash=5;ns_per_hash=6"})
    EXPECT_FALSE(fake_parse_gpus(bad, &gpus, &error)) << bad;
}

TEST(FakeLaunchTiming, TimingLaunchReportsTheModelledTimeThroughItsEvents) {
  // 1 ms a hash on 2 SMs: 32 blocks of 32 threads, one hash each, take 1024 ms of device time,
  // far beyond what the test would wait for if the launch slept.
  run_isolated({{"VEK_FAKE_GPUS", "sms=2;ns_per_hash=1000000;launch_us=0"}}, [](libraries& l) {
    use_device(l, 0);
    mining_rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.prepare(l));
    ASSERT_NO_FATAL_FAILURE(rig.set_job(0, 1));
    cu_stream stream = nullptr;
    cu_event start = nullptr, stop = nullptr, untimed = nullptr;
    ASSERT_EQ(l.cu.stream_create(&stream, 0), cu::success);
    ASSERT_EQ(l.cu.event_create(&start, 0), cu::success);
    ASSERT_EQ(l.cu.event_create(&stop, 0), cu::success);
    ASSERT_EQ(l.cu.event_create(&untimed, cu::event_disable_timing), cu::success);
    float ms = -1;
    EXPECT_EQ(l.cu.event_elapsed_time(&ms, start, stop), cu::error_invalid_handle)
        << "not recorded";
    ASSERT_EQ(l.cu.event_record(start, stream), cu::success);
    ASSERT_EQ(rig.launch_mining(32, 32, stream, gpu_mode_timing), cu::success);
    ASSERT_EQ(l.cu.event_record(stop, stream), cu::success);
    ASSERT_EQ(l.cu.event_record(untimed, stream), cu::success);
    ASSERT_EQ(l.cu.stream_synchronize(stream), cu::success);
    ASSERT_EQ(l.cu.event_elapsed_time(&ms, start, stop), cu::success);
    EXPECT_FLOAT_EQ(ms, 1024.0f);
    EXPECT_EQ(*rig.hashes, 1024u) << "the hashes the kernel would report";
    EXPECT_EQ(*rig.found, gpu_found_none) << "a timing launch reports nothing";
    EXPECT_EQ(l.cu.event_elapsed_time(&ms, start, untimed), cu::error_invalid_handle);

    // Twice the blocks on the same SMs: two waves, twice the time; the clock runs on.
    ASSERT_EQ(l.cu.event_record(start, stream), cu::success);
    ASSERT_EQ(rig.launch_mining(64, 32, stream, gpu_mode_timing), cu::success);
    ASSERT_EQ(l.cu.event_record(stop, stream), cu::success);
    ASSERT_EQ(l.cu.stream_synchronize(stream), cu::success);
    ASSERT_EQ(l.cu.event_elapsed_time(&ms, start, stop), cu::success);
    EXPECT_FLOAT_EQ(ms, 2048.0f);
    EXPECT_EQ(l.cu.event_elapsed_time(&ms, stop, start), cu::success);
    EXPECT_FLOAT_EQ(ms, -2048.0f);
  });
}

}  // namespace
