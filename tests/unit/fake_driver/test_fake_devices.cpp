// Devices as the CUDA driver reports them: none, a count, records; a refused description; probe
// children like the engine's discovery; primary contexts; error texts.
#include <set>

#include "fake_driver_harness.h"

namespace {

using namespace fake_test;

// Runs `call` with standard error captured; returns what it wrote.
template <typename Call>
std::string capture_stderr(Call call) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = dup(2);
  dup2(fileno(capture), 2);
  call();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text(4096, '\0');
  std::rewind(capture);
  text.resize(std::fread(text.data(), 1, text.size(), capture));
  std::fclose(capture);
  return text;
}

TEST(FakeDevices, UnsetListMeansNoDevicesAndNothingWorksBeforeInit) {
  run_isolated({}, [](libraries& l) {
    int count = -1;
    EXPECT_EQ(l.cu.device_get_count(&count), cu::error_not_initialized);
    void* host = nullptr;
    EXPECT_EQ(l.cu.mem_host_alloc(&host, 8, cu::mem_host_alloc_device_map),
              cu::error_not_initialized);
    int version = 0;
    EXPECT_EQ(l.cu.driver_get_version(&version), cu::success);  // needs no initialisation
    EXPECT_GE(version, 12000);
    ASSERT_EQ(l.cu.init(0), cu::success);
    ASSERT_EQ(l.cu.device_get_count(&count), cu::success);
    EXPECT_EQ(count, 0);
    cu_device device = 0;
    EXPECT_EQ(l.cu.device_get(&device, 0), cu::error_invalid_device);
    unsigned nvml_count = 99;
    ASSERT_EQ(l.ml.init(), nvml::success);
    ASSERT_EQ(l.ml.device_get_count(&nvml_count), nvml::success);
    EXPECT_EQ(nvml_count, 0u);
  });
}

TEST(FakeDevices, RecordsReachEveryQuery) {
  run_isolated({{"VEK_FAKE_GPUS",
                 "default|name=Tesla V100-SXM2-16GB;cc=7.0;sms=80;mem=16384;"
                 "fp64=2;bus=0000:3B:04.0;sm_clock=1530"}},
               [](libraries& l) {
                 ASSERT_EQ(l.cu.init(0), cu::success);
                 int count = 0;
                 ASSERT_EQ(l.cu.device_get_count(&count), cu::success);
                 ASSERT_EQ(count, 2);
                 cu_device device = -1;
                 ASSERT_EQ(l.cu.device_get(&device, 1), cu::success);
                 char name[64];
                 ASSERT_EQ(l.cu.device_get_name(name, sizeof name, device), cu::success);
                 EXPECT_STREQ(name, "Tesla V100-SXM2-16GB");
                 ASSERT_EQ(l.cu.device_get_name(name, 6, device), cu::success);
                 EXPECT_STREQ(name, "Tesla") << "truncated to the buffer";
                 struct attribute_case {
                   int attribute;
                   int expected;
                 };
                 const attribute_case attributes[] = {
                     {cu::attr_compute_capability_major, 7},
                     {cu::attr_compute_capability_minor, 0},
                     {cu::attr_multiprocessor_count, 80},
                     {cu::attr_single_to_double_precision_perf_ratio, 2},
                     {cu::attr_pci_bus_id, 0x3b},
                     {cu::attr_pci_device_id, 4},
                     {cu::attr_pci_domain_id, 0},
                     {cu::attr_clock_rate, 1530000},
                     {cu::attr_warp_size, 32},
                     {cu::attr_max_threads_per_block, 1024},
                 };
                 for (const attribute_case& a : attributes) {
                   int value = -1;
                   ASSERT_EQ(l.cu.device_get_attribute(&value, a.attribute, device), cu::success)
                       << a.attribute;
                   EXPECT_EQ(value, a.expected) << "attribute " << a.attribute;
                 }
                 int value = 0;
                 EXPECT_EQ(l.cu.device_get_attribute(&value, 9999, device),
                           cu::error_invalid_value);
                 size_t bytes = 0;
                 ASSERT_EQ(l.cu.device_total_mem(&bytes, device), cu::success);
                 EXPECT_EQ(bytes, size_t{16384} << 20);
                 char bus[32];
                 ASSERT_EQ(l.cu.device_get_pci_bus_id(bus, sizeof bus, device), cu::success);
                 EXPECT_STREQ(bus, "0000:3B:04.0");
                 ASSERT_EQ(l.cu.device_get_pci_bus_id(bus, sizeof bus, 0), cu::success);
                 EXPECT_STREQ(bus, "0000:01:00.0");
                 EXPECT_EQ(l.cu.device_get_name(name, sizeof name, 2), cu::error_invalid_device);
               });
}

TEST(FakeDevices, RefusedDescriptionFailsInitWithAMessage) {
  run_isolated({{"VEK_FAKE_GPUS", "cc=8.6;sms=lots"}}, [](libraries& l) {
    cu_result result = cu::success;
    const std::string text = capture_stderr([&] { result = l.cu.init(0); });
    EXPECT_NE(result, cu::success);
    EXPECT_NE(text.find("VEK_FAKE_GPUS"), std::string::npos) << text;
    EXPECT_NE(text.find("sms=lots"), std::string::npos) << text;
    EXPECT_EQ(l.cu.init(0), result) << "the outcome of the first call stays";
    int count = 0;
    EXPECT_NE(l.cu.device_get_count(&count), cu::success);
    EXPECT_NE(l.ml.init(), nvml::success);
  });
  run_isolated({{"VEK_FAKE_GPUS", "2"}, {"VEK_FAKE_CUINIT_ERROR", "100"}}, [](libraries& l) {
    EXPECT_EQ(l.cu.init(0), cu::error_no_device);
    int count = 0;
    EXPECT_EQ(l.cu.device_get_count(&count), cu::error_no_device);
  });
}

// The engine's discovery: one child per index selects the device and allocates 4 bytes (exit 1:
// no device, 2: no memory). The probing process here has used the driver already; its children
// still get a working driver of their own.
TEST(FakeDevices, ProbeChildrenFindTheDevicesThatAllocate) {
  run_isolated({{"VEK_FAKE_GPUS", "default|fault=oom|default"}}, [](libraries& l) {
    use_device(l, 0);
    cu_device_ptr warm = 0;
    ASSERT_EQ(l.cu.mem_alloc(&warm, 64), cu::success);
    std::vector<int> statuses;
    for (int index = 0; index < 4; index++) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        cu_device device = 0;
        cu_context context = nullptr;
        if (l.cu.init(0) != cu::success || l.cu.device_get(&device, index) != cu::success ||
            l.cu.primary_ctx_retain(&context, device) != cu::success ||
            l.cu.ctx_set_current(context) != cu::success)
          _exit(1);
        cu_device_ptr pointer = 0;
        if (l.cu.mem_alloc(&pointer, 4) != cu::success) _exit(2);
        _exit(l.cu.mem_free(pointer) == cu::success ? 0 : 3);
      }
      const int status = wait_bounded(child, std::chrono::milliseconds(20000));
      statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    EXPECT_EQ(statuses, (std::vector<int>{0, 2, 0, 1}));
  });
}

TEST(FakeDevices, ContextsAreCurrentPerThreadAndDieWithTheirLastReference) {
  run_isolated({{"VEK_FAKE_GPUS", "2"}}, [](libraries& l) {
    ASSERT_EQ(l.cu.init(0), cu::success);
    cu_device device = -1;
    EXPECT_EQ(l.cu.ctx_get_device(&device), cu::error_invalid_context);
    cu_context first = nullptr, again = nullptr;
    ASSERT_EQ(l.cu.primary_ctx_retain(&first, 1), cu::success);
    ASSERT_EQ(l.cu.primary_ctx_retain(&again, 1), cu::success);
    EXPECT_EQ(first, again) << "one primary context per device";
    ASSERT_EQ(l.cu.ctx_set_current(first), cu::success);
    ASSERT_EQ(l.cu.ctx_get_device(&device), cu::success);
    EXPECT_EQ(device, 1);
    std::thread other([&] {
      cu_device seen = -1;
      EXPECT_EQ(l.cu.ctx_get_device(&seen), cu::error_invalid_context) << "current per thread";
    });
    other.join();
    cu_device_ptr memory = 0;
    ASSERT_EQ(l.cu.mem_alloc(&memory, 16), cu::success);
    uint32_t word = 7;
    ASSERT_EQ(l.cu.primary_ctx_release(1), cu::success);
    EXPECT_EQ(l.cu.memcpy_htod(memory, &word, 4), cu::success) << "one reference is left";
    ASSERT_EQ(l.cu.primary_ctx_release(1), cu::success);
    EXPECT_EQ(l.cu.memcpy_htod(memory, &word, 4), cu::error_invalid_context);
    EXPECT_EQ(l.cu.primary_ctx_release(1), cu::error_invalid_context);
    ASSERT_EQ(l.cu.primary_ctx_retain(&again, 1), cu::success);
    EXPECT_EQ(l.cu.memcpy_htod(memory, &word, 4), cu::error_invalid_value)
        << "the memory went with the old context";
    EXPECT_EQ(l.cu.mem_free(memory), cu::error_invalid_value);
    EXPECT_EQ(l.cu.ctx_set_current(reinterpret_cast<cu_context>(&word)), cu::error_invalid_context);
  });
}

TEST(FakeDevices, ErrorTextsForEveryCodeTheEngineTellsApart) {
  run_isolated({}, [](libraries& l) {
    const cu_result codes[] = {cu::success,
                               cu::error_invalid_value,
                               cu::error_out_of_memory,
                               cu::error_not_initialized,
                               cu::error_no_device,
                               cu::error_invalid_device,
                               cu::error_invalid_image,
                               cu::error_invalid_context,
                               cu::error_no_binary_for_gpu,
                               cu::error_file_not_found,
                               cu::error_invalid_handle,
                               cu::error_not_found,
                               cu::error_not_ready,
                               cu::error_illegal_address,
                               cu::error_launch_out_of_resources,
                               cu::error_launch_timeout,
                               cu::error_launch_failed,
                               cu::error_unknown};
    std::set<std::string> texts;
    for (cu_result code : codes) {
      const char* text = nullptr;
      ASSERT_EQ(l.cu.get_error_string(code, &text), cu::success) << code;
      ASSERT_NE(text, nullptr);
      EXPECT_TRUE(texts.insert(text).second) << "text shared by two codes: " << text;
    }
    const char* text = "unchanged";
    EXPECT_EQ(l.cu.get_error_string(12345, &text), cu::error_invalid_value);
    EXPECT_EQ(text, nullptr);
  });
}

}  // namespace
