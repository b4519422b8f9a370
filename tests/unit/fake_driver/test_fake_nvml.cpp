// NVML: the same devices as CUDA, in NVML's own order, found by either bus id form, with the
// scripted readings; absent readings and hidden devices.
#include "fake_driver_harness.h"

namespace {

using namespace fake_test;

// Uses EXPECT rather than ASSERT so it can return a value; on failure the caller gets nullptr and
// the test goes on.
nvml_device handle_at(const libraries& l, unsigned index) {
  nvml_device device = nullptr;
  EXPECT_EQ(l.ml.device_get_handle_by_index(index, &device), nvml::success) << index;
  return device;
}

// Returns NVML's form of the bus id, whose domain is wider than the CUDA form's.
std::string bus_id_of(const libraries& l, nvml_device device) {
  nvml_pci_info info{};
  EXPECT_EQ(l.ml.device_get_pci_info(device, &info), nvml::success);
  return info.bus_id;
}

// Two device records separated by "|": the first scripts every reading, and the second sets each
// reading to "-", meaning unsupported.
TEST(FakeNvml, ReadingsAndNamesFromTheRecords) {
  run_isolated(
      {{"VEK_FAKE_GPUS",
        "name=NVIDIA GeForce RTX 4090;temp=48;power=301500;fan=30;"
        "sm_clock=2520;mem_clock=10501;bus=0000:2d:00.0|"
        "temp=-;power=-;fan=-;sm_clock=-;mem_clock=-"}},
      [](libraries& l) {
        unsigned count = 0;
        // Per its message, a count before init must be refused, and 1 is the code this expects.
        EXPECT_EQ(l.ml.device_get_count(&count), 1) << "before nvmlInit_v2: uninitialised";
        ASSERT_EQ(l.ml.init(), nvml::success);
        ASSERT_EQ(l.ml.device_get_count(&count), nvml::success);
        ASSERT_EQ(count, 2u);
        const nvml_device first = handle_at(l, 0), second = handle_at(l, 1);
        char name[96];
        ASSERT_EQ(l.ml.device_get_name(first, name, sizeof name), nvml::success);
        EXPECT_STREQ(name, "NVIDIA GeForce RTX 4090");
        // A 10-byte buffer cannot hold the 23-character name and its terminator.
        EXPECT_NE(l.ml.device_get_name(first, name, 10), nvml::success) << "buffer too small";
        unsigned value = 0;
        ASSERT_EQ(l.ml.device_get_temperature(first, nvml::temperature_gpu, &value), nvml::success);
        EXPECT_EQ(value, 48u);
        ASSERT_EQ(l.ml.device_get_power_usage(first, &value), nvml::success);
        EXPECT_EQ(value, 301500u);
        ASSERT_EQ(l.ml.device_get_fan_speed(first, &value), nvml::success);
        EXPECT_EQ(value, 30u);
        ASSERT_EQ(l.ml.device_get_clock_info(first, nvml::clock_sm, &value), nvml::success);
        EXPECT_EQ(value, 2520u);
        ASSERT_EQ(l.ml.device_get_clock_info(first, nvml::clock_mem, &value), nvml::success);
        EXPECT_EQ(value, 10501u);
        nvml_pci_info info{};
        ASSERT_EQ(l.ml.device_get_pci_info(first, &info), nvml::success);
        // The lowercase bus from the record comes back in uppercase hex, with an 8-digit domain in
        // bus_id and a 4-digit one in the legacy field.
        EXPECT_STREQ(info.bus_id, "00000000:2D:00.0");
        EXPECT_STREQ(info.bus_id_legacy, "0000:2D:00.0");
        EXPECT_EQ(info.bus, 0x2du);
        // The low 16 bits of pci_device_id carry the vendor id.
        EXPECT_EQ(info.pci_device_id & 0xffff, 0x10deu) << "NVIDIA's vendor id";

        // Every reading set to "-" in the record fails as not supported, and no value is made up
        // for it.
        EXPECT_EQ(l.ml.device_get_temperature(second, nvml::temperature_gpu, &value),
                  nvml::error_not_supported);
        EXPECT_EQ(l.ml.device_get_power_usage(second, &value), nvml::error_not_supported);
        EXPECT_EQ(l.ml.device_get_fan_speed(second, &value), nvml::error_not_supported);
        EXPECT_EQ(l.ml.device_get_clock_info(second, nvml::clock_sm, &value),
                  nvml::error_not_supported);
        EXPECT_EQ(l.ml.device_get_clock_info(second, nvml::clock_mem, &value),
                  nvml::error_not_supported);
        // Only the GPU temperature sensor is served, so sensor 1 is refused.
        EXPECT_NE(l.ml.device_get_temperature(first, 1, &value), nvml::success) << "no such sensor";
        // A pointer that did not come from a handle lookup is not accepted as a device.
        EXPECT_NE(l.ml.device_get_power_usage(reinterpret_cast<nvml_device>(&value), &value),
                  nvml::success);
        EXPECT_STREQ(l.ml.error_string(nvml::error_not_supported), "Not Supported");
        EXPECT_EQ(l.ml.shutdown(), nvml::success);
        // Init and shutdown pair up, so a second shutdown after one init fails.
        EXPECT_NE(l.ml.shutdown(), nvml::success) << "one shutdown per init";
      });
}

// Each read of a scripted reading takes the next step, cycling, counted per device and per reading;
// a "-" step is one unsupported read.
TEST(FakeNvml, ScriptedReadingsStepWithEachRead) {
  // Steps are separated by "/": two temperatures and three power steps (the middle one
  // unsupported) for the first device, and two temperatures for the second.
  const char* gpus = "temp=60/70;power=100000/-/300000;sm_clock=1500/1600|temp=50/51";
  run_isolated({{"VEK_FAKE_GPUS", gpus}}, [](libraries& l) {
    ASSERT_EQ(l.ml.init(), nvml::success);
    const nvml_device first = handle_at(l, 0), second = handle_at(l, 1);
    unsigned value = 0;
    auto temperature = [&](nvml_device d) {
      EXPECT_EQ(l.ml.device_get_temperature(d, nvml::temperature_gpu, &value), nvml::success);
      return value;
    };
    EXPECT_EQ(temperature(first), 60u);
    EXPECT_EQ(temperature(second), 50u) << "each device counts its own reads";
    EXPECT_EQ(temperature(first), 70u);
    // The third read of a two-step script wraps to step one.
    EXPECT_EQ(temperature(first), 60u) << "the script cycles";
    EXPECT_EQ(temperature(second), 51u);
    // The fourth power read wraps to the first step, 100000; the value after the unsupported step
    // is not checked.
    const nvml_return power_steps[] = {nvml::success, nvml::error_not_supported, nvml::success,
                                       nvml::success};
    const unsigned power_values[] = {100000, 0, 300000, 100000};
    for (int i = 0; i < 4; i++) {
      value = 0;
      ASSERT_EQ(l.ml.device_get_power_usage(first, &value), power_steps[i]) << i;
      if (power_steps[i] == nvml::success) {
        EXPECT_EQ(value, power_values[i]) << i;
      }
    }
    // Graphics and SM clocks are one scripted reading; the memory clock keeps its default.
    ASSERT_EQ(l.ml.device_get_clock_info(first, nvml::clock_graphics, &value), nvml::success);
    EXPECT_EQ(value, 1500u);
    ASSERT_EQ(l.ml.device_get_clock_info(first, nvml::clock_sm, &value), nvml::success);
    EXPECT_EQ(value, 1600u);
    ASSERT_EQ(l.ml.device_get_clock_info(first, nvml::clock_mem, &value), nvml::success);
    // The memory clock has no script here, so the device's default of 9500 is reported.
    EXPECT_EQ(value, 9500u);
  });
}

// The engine matches CUDA and NVML devices by the last 12 characters of their bus ids and opens
// NVML handles by the CUDA form; NVML's own order differs here.
TEST(FakeNvml, BusIdsMatchCudaDevicesInAnyOrder) {
  // NVML order "2,0,1" puts CUDA device 2 at NVML index 0, device 0 at index 1 and device 1 at
  // index 2, which nvml_index_of_cuda encodes.
  run_isolated({{"VEK_FAKE_GPUS", "3"}, {"VEK_FAKE_NVML_ORDER", "2,0,1"}}, [](libraries& l) {
    ASSERT_EQ(l.cu.init(0), cu::success);
    ASSERT_EQ(l.ml.init(), nvml::success);
    const int nvml_index_of_cuda[] = {1, 2, 0};
    for (int cuda = 0; cuda < 3; cuda++) {
      char cuda_bus[32];
      ASSERT_EQ(l.cu.device_get_pci_bus_id(cuda_bus, sizeof cuda_bus, cuda), cu::success);
      const std::string cuda_text = cuda_bus;
      const nvml_device expected = handle_at(l, static_cast<unsigned>(nvml_index_of_cuda[cuda]));
      const std::string nvml_text = bus_id_of(l, expected);
      EXPECT_NE(cuda_text, nvml_text) << "the domain widths differ";
      ASSERT_GE(nvml_text.size(), 12u);
      // The two forms differ only in the width of the domain, so their last 12 characters agree.
      EXPECT_EQ(cuda_text.substr(cuda_text.size() - 12), nvml_text.substr(nvml_text.size() - 12));
      // Each of the three forms tried here, CUDA's, NVML's and a shortened CUDA form, must find
      // the same handle.
      for (const std::string& form : {cuda_text, nvml_text, cuda_text.substr(5)}) {
        nvml_device found = nullptr;
        ASSERT_EQ(l.ml.device_get_handle_by_pci_bus_id(form.c_str(), &found), nvml::success)
            << form;
        EXPECT_EQ(found, expected) << form;
      }
    }
    nvml_device found = nullptr;
    // Bus 09 is a well-formed bus id that no device has, so it gives not_found; "GPU-0" is not a
    // bus id at all and is only expected to fail.
    EXPECT_EQ(l.ml.device_get_handle_by_pci_bus_id("0000:09:00.0", &found), nvml::error_not_found);
    EXPECT_NE(l.ml.device_get_handle_by_pci_bus_id("GPU-0", &found), nvml::success);
    // Three devices means valid indices run from 0 to 2.
    EXPECT_NE(l.ml.device_get_handle_by_index(3, &found), nvml::success);
  });
}

TEST(FakeNvml, HiddenDeviceIsMissingFromNvmlOnly) {
  // The middle record carries fault=no_nvml, so CUDA sees three devices and NVML only two.
  run_isolated({{"VEK_FAKE_GPUS", "default|fault=no_nvml|default"}}, [](libraries& l) {
    ASSERT_EQ(l.cu.init(0), cu::success);
    ASSERT_EQ(l.ml.init(), nvml::success);
    int cuda_count = 0;
    unsigned nvml_count = 0;
    ASSERT_EQ(l.cu.device_get_count(&cuda_count), cu::success);
    ASSERT_EQ(l.ml.device_get_count(&nvml_count), nvml::success);
    EXPECT_EQ(cuda_count, 3);
    EXPECT_EQ(nvml_count, 2u);
    // Buses follow record position, so with the second device (bus 02) hidden, NVML index 1 is the
    // third record, on bus 03.
    EXPECT_EQ(bus_id_of(l, handle_at(l, 1)), "00000000:03:00.0");
    nvml_device found = nullptr;
    // The hidden device cannot be reached by its bus id either.
    EXPECT_EQ(l.ml.device_get_handle_by_pci_bus_id("0000:02:00.0", &found), nvml::error_not_found);
  });
}

}  // namespace
