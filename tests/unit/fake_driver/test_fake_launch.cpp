// Launches: the kernel bodies run over the whole thread range on the device's CPU threads, with
// arguments copied at launch time; events and synchronisation follow their end; launches the
// device could not run are refused; a stray pointer spoils the context until it is rebuilt.
#include "launch_support.h"

namespace {

using namespace fake_test;

TEST(FakeLaunch, SmokeKernelCoversTheWholeRangeOnAnyThreadCount) {
  for (const char* threads : {"1", "3"}) {
    run_isolated({{"VEK_FAKE_GPUS", "1"}, {"VEK_FAKE_GPU_THREADS", threads}}, [](libraries& l) {
      use_device(l, 0);
      mining_rig rig;
      ASSERT_NO_FATAL_FAILURE(rig.prepare(l));
      EXPECT_EQ(rig.run_smoke(), int64_t{gpu_smoke_blocks} * gpu_smoke_threads);
    });
  }
}

// The mining launch waits behind a slow one, so its body runs after the caller has reused the
// variables it passed: only copies taken at launch give the right answer.
TEST(FakeLaunch, MiningLaunchSeesCopiedArgumentsSymbolsAndCapability) {
  run_isolated(
      {{"VEK_FAKE_GPUS", "cc=7.5;sms=1;wave_us=1000"}, {"VEK_FAKE_GPU_THREADS", "3"}},
      [](libraries& l) {
        use_device(l, 0);
        mining_rig rig;
        ASSERT_NO_FATAL_FAILURE(rig.prepare(l));
        uint8_t header[32];
        for (int i = 0; i < 32; i++) header[i] = static_cast<uint8_t>(0xc0 + i);
        cu_device_ptr header_symbol = 0;
        ASSERT_EQ(l.cu.module_get_global(&header_symbol, nullptr, rig.module, "c_PrevHeader"),
                  cu::success);
        ASSERT_EQ(l.cu.memcpy_htod(header_symbol, header, 32), cu::success);
        ASSERT_NO_FATAL_FAILURE(rig.set_job(5000, 100));
        ASSERT_EQ(rig.launch_smoke(), cu::success);  // holds the device for 256 waves of 1 ms
        constexpr unsigned grid = 7, block = 33, threads = grid * block;
        {
          cu_device_ptr job = rig.job, found = rig.found_device, result = rig.result_device,
                        hashes = rig.hashes_device;
          uint64_t asked = threads;
          uint32_t mode = gpu_mode_mining;
          void* parameters[] = {&job, &found, &result, &hashes, &asked, &mode};
          ASSERT_EQ(l.cu.launch_kernel(rig.hoohash, grid, 1, 1, block, 1, 1, 0, nullptr, parameters,
                                       nullptr),
                    cu::success);
          job = found = result = hashes = 0;  // reused before the launch runs
          mode = gpu_mode_timing;
        }
        ASSERT_EQ(l.cu.ctx_synchronize(), cu::success);
        EXPECT_EQ(*rig.hashes, threads);
        EXPECT_EQ(rig.result->unused, uint64_t{threads} * (threads - 1) / 2) << "each index once";
        EXPECT_EQ(*rig.found, gpu_found_complete);
        EXPECT_EQ(rig.result->nonce, 5000u + 100 % threads);
        EXPECT_EQ(std::memcmp(rig.result->digest, header, 31), 0) << "the module's c_PrevHeader";
        EXPECT_EQ(rig.result->digest[31], 75) << "the device's capability";
      });
}

TEST(FakeLaunch, EventsAndSynchronisationFollowTheEndOfLaunches) {
  // One SM, six 256-thread smoke blocks a wave: 1024 blocks take 171 waves of 1 ms.
  run_isolated({{"VEK_FAKE_GPUS", "sms=1;wave_us=1000"}}, [](libraries& l) {
    use_device(l, 0);
    mining_rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.prepare(l));
    cu_stream stream = nullptr;
    cu_event event = nullptr, on_default = nullptr;
    ASSERT_EQ(l.cu.stream_create(&stream, cu::stream_non_blocking), cu::success);
    ASSERT_EQ(l.cu.event_create(&event, cu::event_disable_timing), cu::success);
    ASSERT_EQ(l.cu.event_create(&on_default, cu::event_disable_timing), cu::success);
    EXPECT_EQ(l.cu.event_query(event), cu::success) << "never recorded";
    ASSERT_EQ(l.cu.event_record(event, stream), cu::success);
    EXPECT_EQ(l.cu.event_query(event), cu::success) << "nothing before it";

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.launch_smoke(stream), cu::success);
    ASSERT_EQ(l.cu.event_record(event, stream), cu::success);
    ASSERT_EQ(l.cu.event_record(on_default, nullptr), cu::success);
    EXPECT_EQ(l.cu.event_query(event), cu::error_not_ready);
    EXPECT_EQ(l.cu.event_query(on_default), cu::error_not_ready);
    EXPECT_EQ(poll_event(l, event), cu::success);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(171));
    EXPECT_EQ(l.cu.event_query(on_default), cu::success);

    ASSERT_EQ(rig.launch_smoke(stream), cu::success);
    ASSERT_EQ(l.cu.event_record(event, stream), cu::success);
    ASSERT_EQ(l.cu.stream_synchronize(stream), cu::success);
    EXPECT_EQ(l.cu.event_query(event), cu::success) << "the stream waited for its launch";
    EXPECT_EQ(l.cu.event_destroy(event), cu::success);
    EXPECT_EQ(l.cu.event_query(event), cu::error_invalid_handle);
    EXPECT_EQ(l.cu.stream_destroy(stream), cu::success);
    EXPECT_EQ(l.cu.stream_synchronize(stream), cu::error_invalid_handle);
  });
}

TEST(FakeLaunch, RefusesLaunchesTheDeviceCouldNotRun) {
  run_isolated({{"VEK_FAKE_GPUS", "1"}}, [](libraries& l) {
    use_device(l, 0);
    mining_rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.prepare(l));
    void* parameters[] = {&rig.smoke_counter};
    void* extra[] = {nullptr};
    struct geometry {
      unsigned grid_x, grid_y, block_x, block_z, shared;
      void** extra;
    };
    const geometry refused[] = {
        {0, 1, 256, 1, 0, nullptr},  {1, 1, 0, 1, 0, nullptr},
        {1, 1, 1025, 1, 0, nullptr}, {1, 2, 256, 1, 0, nullptr},
        {1, 1, 256, 2, 0, nullptr},  {1, 1, 256, 1, 48 * 1024 + 1, nullptr},
        {1, 1, 256, 1, 0, extra},
    };
    for (const geometry& g : refused)
      EXPECT_EQ(l.cu.launch_kernel(rig.smoke, g.grid_x, g.grid_y, 1, g.block_x, 1, g.block_z,
                                   g.shared, nullptr, parameters, g.extra),
                cu::error_invalid_value)
          << g.grid_x << "x" << g.grid_y << " blocks of " << g.block_x << "x" << g.block_z;
    EXPECT_EQ(l.cu.launch_kernel(rig.smoke, 1, 1, 1, 32, 1, 1, 0, nullptr, nullptr, nullptr),
              cu::error_invalid_value)
        << "no parameters";
    EXPECT_EQ(rig.launch_mining(2, 1024), cu::success) << "a full block of the heaviest kernel";
    EXPECT_EQ(l.cu.ctx_synchronize(), cu::success);

    const elf_image other = build_elf({{"other_kernel"}});
    cu_module module = nullptr;
    cu_function kernel = nullptr;
    ASSERT_EQ(l.cu.module_load_data(&module, other.bytes.data()), cu::success);
    ASSERT_EQ(l.cu.module_get_function(&kernel, module, "other_kernel"), cu::success);
    EXPECT_EQ(l.cu.launch_kernel(kernel, 1, 1, 1, 32, 1, 1, 0, nullptr, parameters, nullptr),
              cu::error_launch_failed)
        << "no host body";
  });
}

TEST(FakeLaunch, StrayPointerFailsTheRunAndSpoilsTheContextUntilItIsRebuilt) {
  run_isolated({{"VEK_FAKE_GPUS", "1"}}, [](libraries& l) {
    use_device(l, 0);
    mining_rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.prepare(l));
    ASSERT_NO_FATAL_FAILURE(rig.set_job(0, 0));
    gpu_job_block on_stack{};
    ASSERT_EQ(
        rig.launch_mining(4, 32, nullptr, gpu_mode_mining, reinterpret_cast<uintptr_t>(&on_stack)),
        cu::success);
    cu_event event = nullptr;
    ASSERT_EQ(l.cu.event_create(&event, 0), cu::success);
    // The failure shows at the event, or already when recording it if the run ended first.
    const cu_result recorded = l.cu.event_record(event, nullptr);
    EXPECT_EQ(recorded == cu::success ? poll_event(l, event) : recorded, cu::error_illegal_address);
    EXPECT_EQ(*rig.hashes, 0u) << "the body never ran";
    EXPECT_EQ(rig.launch_mining(4, 32), cu::error_illegal_address);
    EXPECT_EQ(l.cu.ctx_synchronize(), cu::error_illegal_address);

    // Dropping the last reference destroys the context; a new one starts clean.
    ASSERT_EQ(l.cu.primary_ctx_release(0), cu::success);
    cu_context context = nullptr;
    ASSERT_EQ(l.cu.primary_ctx_retain(&context, 0), cu::success);
    EXPECT_EQ(l.cu.module_unload(rig.module), cu::error_invalid_handle) << "went with the context";
    mining_rig fresh;
    ASSERT_NO_FATAL_FAILURE(fresh.prepare(l));
    EXPECT_EQ(fresh.run_smoke(), int64_t{gpu_smoke_blocks} * gpu_smoke_threads);
  });
}

// The smoke test forks while other threads of the program may have launched already. The child's
// driver starts over (the parent's launch threads are not there) and runs launches on the calling
// thread, so it starts no threads after the fork.
TEST(FakeLaunch, ForkedChildOfABusyProcessGetsAFreshDriverThatRunsLaunchesInline) {
  run_isolated({{"VEK_FAKE_GPUS", "1"}, {"VEK_FAKE_GPU_THREADS", "2"}}, [](libraries& l) {
    use_device(l, 0);
    mining_rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.prepare(l));
    ASSERT_EQ(rig.run_smoke(), int64_t{gpu_smoke_blocks} * gpu_smoke_threads);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int count = 0;
      if (l.cu.device_get_count(&count) != cu::error_not_initialized) _exit(3);
      mining_rig again;
      use_device(l, 0);
      again.prepare(l);
      cu_event event = nullptr;
      const bool launched =
          !::testing::Test::HasFailure() && l.cu.event_create(&event, 0) == cu::success &&
          again.launch_smoke() == cu::success && l.cu.event_record(event, nullptr) == cu::success &&
          l.cu.event_query(event) == cu::success;
      if (!launched) _exit(4);
      _exit(again.run_smoke() == int64_t{gpu_smoke_blocks} * gpu_smoke_threads ? 0 : 5);
    }
    const int status = wait_bounded(child, std::chrono::milliseconds(20000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  });
}

}  // namespace
