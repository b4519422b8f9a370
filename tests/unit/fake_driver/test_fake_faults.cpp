// Each injected fault on the device it names, with the other device of the machine unaffected.
#include "launch_support.h"

namespace {

using namespace fake_test;

constexpr int64_t smoke_threads = int64_t{gpu_smoke_blocks} * gpu_smoke_threads;

// The engine's smoke child: select the device, run the smoke kernel, read the counter, exit.
pid_t start_smoke_child(const libraries& l, int device) {
  const pid_t child = fork();
  if (child != 0) return child;
  use_device(l, device);
  mining_rig rig;
  rig.prepare(l);
  if (::testing::Test::HasFailure()) _exit(1);
  _exit(rig.run_smoke() == smoke_threads ? 0 : 2);
}

TEST(FakeFaults, HungSmokeKernelNeverEnds) {
  run_isolated({{"VEK_FAKE_GPUS", "default|fault=smoke_hang"}}, [](libraries& l) {
    const int healthy = wait_bounded(start_smoke_child(l, 0), std::chrono::milliseconds(20000));
    EXPECT_TRUE(WIFEXITED(healthy) && WEXITSTATUS(healthy) == 0) << healthy;
    EXPECT_EQ(wait_bounded(start_smoke_child(l, 1), std::chrono::milliseconds(500)), -1)
        << "the child must still be waiting when it is killed";

    use_device(l, 1);
    mining_rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.prepare(l));
    ASSERT_EQ(rig.launch_smoke(), cu::success);
    cu_event event = nullptr;
    ASSERT_EQ(l.cu.event_create(&event, 0), cu::success);
    ASSERT_EQ(l.cu.event_record(event, nullptr), cu::success);
    EXPECT_EQ(poll_event(l, event, std::chrono::milliseconds(200)), cu::error_not_ready);
  });
}

TEST(FakeFaults, WrongSmokeValueOnlyOnTheFaultyDevice) {
  run_isolated({{"VEK_FAKE_GPUS", "default|fault=smoke_wrong"}}, [](libraries& l) {
    for (int device : {0, 1}) {
      use_device(l, device);
      mining_rig rig;
      ASSERT_NO_FATAL_FAILURE(rig.prepare(l));
      EXPECT_EQ(rig.run_smoke(), smoke_threads + device) << "device " << device;
    }
  });
}

TEST(FakeFaults, LaunchFailsFromTheNthLaunchOn) {
  run_isolated({{"VEK_FAKE_GPUS", "default|fault=launch_fail@3"}}, [](libraries& l) {
    for (int device : {0, 1}) {
      use_device(l, device);
      mining_rig rig;
      ASSERT_NO_FATAL_FAILURE(rig.prepare(l));
      std::vector<cu_result> results;
      for (int launch = 0; launch < 4; launch++) results.push_back(rig.launch_mining(2, 32));
      const cu_result failed = device == 1 ? cu::error_launch_failed : cu::success;
      EXPECT_EQ(results, (std::vector<cu_result>{cu::success, cu::success, failed, failed}))
          << "device " << device;
      EXPECT_EQ(l.cu.ctx_synchronize(), cu::success) << "refused launches leave the context sound";
    }
  });
}

TEST(FakeFaults, NthLaunchFailsWhileRunningAndSpoilsTheContext) {
  run_isolated({{"VEK_FAKE_GPUS", "fault=exec_fail@2"}}, [](libraries& l) {
    use_device(l, 0);
    mining_rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.prepare(l));
    ASSERT_NO_FATAL_FAILURE(rig.set_job(0, 0));
    cu_event event = nullptr;
    ASSERT_EQ(l.cu.event_create(&event, 0), cu::success);
    ASSERT_EQ(rig.launch_mining(2, 32), cu::success);
    ASSERT_EQ(l.cu.event_record(event, nullptr), cu::success);
    EXPECT_EQ(poll_event(l, event), cu::success);
    ASSERT_EQ(rig.launch_mining(2, 32), cu::success) << "accepted; it fails on the device";
    const cu_result recorded = l.cu.event_record(event, nullptr);
    EXPECT_EQ(recorded == cu::success ? poll_event(l, event) : recorded, cu::error_launch_failed);
    EXPECT_EQ(*rig.hashes, 64u) << "only the first launch ran";
    EXPECT_EQ(rig.launch_mining(2, 32), cu::error_launch_failed);
    EXPECT_EQ(l.cu.ctx_synchronize(), cu::error_launch_failed);
    uint32_t word = 0;
    EXPECT_EQ(l.cu.memcpy_dtoh(&word, rig.job, 4), cu::error_launch_failed);
  });
}

TEST(FakeFaults, OutOfMemoryFromTheNthAllocationOn) {
  run_isolated({{"VEK_FAKE_GPUS", "fault=oom@2"}}, [](libraries& l) {
    use_device(l, 0);
    cu_device_ptr pointers[3] = {};
    EXPECT_EQ(l.cu.mem_alloc(&pointers[0], 4), cu::success);
    EXPECT_EQ(l.cu.mem_alloc(&pointers[1], 4), cu::error_out_of_memory);
    EXPECT_EQ(l.cu.mem_alloc(&pointers[2], 4), cu::error_out_of_memory);
    void* mapped = nullptr;
    EXPECT_EQ(l.cu.mem_host_alloc(&mapped, 4, cu::mem_host_alloc_device_map), cu::success)
        << "host memory is not device memory";
  });
}

// Every second reported hit comes back with a spoiled digest; launches without a hit (timing
// launches here) do not count.
TEST(FakeFaults, EveryNthReportedDigestIsCorrupted) {
  run_isolated({{"VEK_FAKE_GPUS", "fault=bad_digest@2"}}, [](libraries& l) {
    use_device(l, 0);
    mining_rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.prepare(l));
    uint8_t header[32] = {0x5a};
    cu_device_ptr header_symbol = 0;
    ASSERT_EQ(l.cu.module_get_global(&header_symbol, nullptr, rig.module, "c_PrevHeader"),
              cu::success);
    ASSERT_EQ(l.cu.memcpy_htod(header_symbol, header, 32), cu::success);
    std::vector<int> first_bytes;
    for (int launch = 0; launch < 5; launch++) {
      ASSERT_NO_FATAL_FAILURE(rig.set_job(0, static_cast<uint64_t>(launch)));
      const uint32_t mode = launch == 2 ? gpu_mode_timing : gpu_mode_mining;
      ASSERT_EQ(rig.launch_mining(2, 32, nullptr, mode), cu::success);
      ASSERT_EQ(l.cu.ctx_synchronize(), cu::success);
      EXPECT_EQ(*rig.found, mode == gpu_mode_mining ? gpu_found_complete : gpu_found_none);
      EXPECT_EQ(std::memcmp(rig.result->digest + 1, header + 1, 30), 0) << "only one byte changes";
      first_bytes.push_back(rig.result->digest[0]);
    }
    EXPECT_EQ(first_bytes, (std::vector<int>{0x5a, 0x5a ^ 0xff, 0, 0x5a, 0x5a ^ 0xff}));
  });
}

}  // namespace
