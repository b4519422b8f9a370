// The fake machine's description: counts, records, faults, NVML order and bus ids, and the refusal
// of every malformed text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_config.h"

namespace {

std::vector<fake_gpu> parse_ok(const std::string& text) {
  std::vector<fake_gpu> gpus;
  std::string error;
  EXPECT_TRUE(fake_parse_gpus(text, &gpus, &error)) << text << ": " << error;
  return gpus;
}

TEST(FakeConfig, CountGivesDefaultDevicesOnDistinctBuses) {
  EXPECT_TRUE(parse_ok("").empty());
  EXPECT_TRUE(parse_ok("0").empty());
  const auto gpus = parse_ok("3");
  ASSERT_EQ(gpus.size(), 3u);
  for (size_t i = 0; i < gpus.size(); i++) {
    EXPECT_EQ(gpus[i].name, "NVIDIA GeForce RTX 3080");
    EXPECT_EQ(gpus[i].capability(), 86);
    EXPECT_EQ(gpus[i].sms, 68u);
    EXPECT_EQ(gpus[i].memory_mib, 10240u);
    EXPECT_EQ(gpus[i].fp64_ratio, 64u);
  }
  EXPECT_EQ(fake_cuda_bus_id(gpus[2]), "0000:03:00.0");
  EXPECT_EQ(fake_nvml_bus_id(gpus[2]), "00000000:03:00.0");
  EXPECT_EQ(parse_ok("16").size(), 16u);
  EXPECT_EQ(fake_nvml_bus_id(parse_ok("16")[15]), "00000000:10:00.0");
}

// "N:record": N devices of one description, each on its own bus (VEK_FAKE_GPUS=1:cc=8.6).
TEST(FakeConfig, CountedRecordGivesThatManyDevicesOfOneKind) {
  const auto one = parse_ok("1:cc=8.6");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].capability(), 86);
  const auto three = parse_ok("3:cc=8.9;sms=2;name=NVIDIA GeForce RTX 4090");
  ASSERT_EQ(three.size(), 3u);
  for (size_t i = 0; i < three.size(); i++) {
    EXPECT_EQ(three[i].capability(), 89);
    EXPECT_EQ(three[i].sms, 2u);
    EXPECT_EQ(three[i].name, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(three[i].pci_bus, i + 1);
  }
  EXPECT_EQ(parse_ok("2:default").size(), 2u);
  EXPECT_EQ(parse_ok("1:bus=0000:0a:00.0")[0].pci_bus, 10u);  // one device may name its bus
}

TEST(FakeConfig, RecordsSetEveryFieldAndFault) {
  const auto gpus = parse_ok(
      "name=Tesla V100-SXM2-16GB;cc=7.0;sms=80;mem=16384;fp64=2;bus=00000000:3b:1f.7;temp=70;"
      "power=250000;fan=-;sm_clock=1530;mem_clock=-;wave_us=500;"
      "fault=smoke_wrong,launch_fail@3,exec_fail,oom@7,bad_digest@2,no_nvml|default|cc=12.0");
  ASSERT_EQ(gpus.size(), 3u);
  const fake_gpu& a = gpus[0];
  EXPECT_EQ(a.name, "Tesla V100-SXM2-16GB");
  EXPECT_EQ(a.capability(), 70);
  EXPECT_EQ(a.sms, 80u);
  EXPECT_EQ(a.memory_mib, 16384u);
  EXPECT_EQ(a.fp64_ratio, 2u);
  EXPECT_EQ(fake_cuda_bus_id(a), "0000:3B:1F.7");
  EXPECT_EQ(a.temperature_c, 70u);
  EXPECT_EQ(a.power_mw, 250000u);
  EXPECT_FALSE(a.fan_percent.has_value());
  EXPECT_EQ(a.sm_clock_mhz, 1530u);
  EXPECT_FALSE(a.memory_clock_mhz.has_value());
  EXPECT_EQ(a.wave_us, 500u);
  EXPECT_TRUE(a.faults.smoke_wrong && a.faults.no_nvml);
  EXPECT_FALSE(a.faults.smoke_hang);
  EXPECT_EQ(a.faults.launch_fail_from, 3u);
  EXPECT_EQ(a.faults.exec_fail_at, 1u);
  EXPECT_EQ(a.faults.oom_from, 7u);
  EXPECT_EQ(a.faults.bad_digest_every, 2u);
  // Devices without a bus keep the default of their position.
  EXPECT_EQ(fake_cuda_bus_id(gpus[1]), "0000:02:00.0");
  EXPECT_EQ(gpus[1].faults.oom_from, 0u);
  EXPECT_EQ(gpus[2].capability(), 120);
}

// A reading may be a script: steps separated by '/', "-" for a step that is not supported.
TEST(FakeConfig, ScriptedReadingsKeepTheirStepsAndStartAtTheFirst) {
  const auto gpus = parse_ok("temp=60/65/-;power=100000/-/300000;fan=40|sm_clock=-/1500");
  ASSERT_EQ(gpus.size(), 2u);
  using steps = std::vector<std::optional<unsigned>>;
  EXPECT_EQ(gpus[0].reading_steps[fake_temperature], (steps{60u, 65u, std::nullopt}));
  EXPECT_EQ(gpus[0].temperature_c, 60u) << "the fixed reading is the first step";
  EXPECT_EQ(gpus[0].reading_steps[fake_power], (steps{100000u, std::nullopt, 300000u}));
  EXPECT_TRUE(gpus[0].reading_steps[fake_fan].empty()) << "a plain number is no script";
  EXPECT_EQ(gpus[0].fan_percent, 40u);
  EXPECT_FALSE(gpus[1].sm_clock_mhz.has_value());
  EXPECT_EQ(gpus[1].reading_steps[fake_sm_clock], (steps{std::nullopt, 1500u}));
  std::string longest = "1";
  for (size_t i = 1; i < fake_max_reading_steps; i++) longest += "/1";
  EXPECT_EQ(parse_ok("fan=" + longest)[0].reading_steps[fake_fan].size(), fake_max_reading_steps);
  const std::vector<std::string> bad_scripts = {"temp=60/",    "temp=/60", "temp=60//61",
                                                "temp=60/151", "fan=1/x",  "fan=" + longest + "/1"};
  for (const std::string& bad : bad_scripts) {
    std::vector<fake_gpu> refused;
    std::string error;
    EXPECT_FALSE(fake_parse_gpus(bad, &refused, &error)) << bad;
  }
}

TEST(FakeConfig, RefusesMalformedOrOutOfRangeText) {
  const std::string long_name(fake_max_name_length + 1, 'x');
  std::string seventeen = "default";
  for (int i = 1; i < 17; i++) seventeen += "|bus=0000:" + std::to_string(20 + i) + ":00.0";
  const std::string cases[] = {"17",
                               "-1",
                               "2 ",
                               " 2",
                               "+2",
                               "|default",
                               "default|",
                               "default||default",
                               "sms",
                               "=5",
                               "sms=",
                               "sms= 5",
                               "sms=5;",
                               "sms=0",
                               "sms=1025",
                               "sms=5;sms=6",
                               "color=red",
                               "name=" + long_name,
                               "name=tab\there",
                               "cc=8",
                               "cc=8.10",
                               "cc=16.0",
                               "cc=0.5",
                               "cc=8.x",
                               "mem=0",
                               "mem=1048577",
                               "mem=99999999999999",
                               "fp64=0",
                               "temp=151",
                               "fan=101",
                               "power=2000001",
                               "sm_clock=-1",
                               "wave_us=1000001",
                               "bus=0000:01:00",
                               "bus=0000:01:20.0",
                               "bus=0000:01:00.8",
                               "bus=12345:01:00.0",
                               "bus=00010000:01:00.0",
                               "bus=0000:0g:00.0",
                               "fault=",
                               "fault=hang",
                               "fault=oom@0",
                               "fault=oom@x",
                               "fault=smoke_hang@2",
                               "fault=oom,oom",
                               "fault=oom,",
                               "default|bus=0000:01:00.0",
                               "0:cc=8.6",
                               "17:cc=8.6",
                               "1:",
                               "1:cc=8.6|cc=8.9",
                               "2:bus=0000:0a:00.0",
                               "1:cc=8",
                               ":cc=8.6",
                               seventeen,
                               std::string(fake_max_environment_text + 1, '1')};
  for (const std::string& text : cases) {
    std::vector<fake_gpu> gpus;
    std::string error;
    EXPECT_FALSE(fake_parse_gpus(text, &gpus, &error)) << "accepted: " << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(FakeConfig, BusIdsInEveryDomainWidth) {
  struct bus_case {
    const char* text;
    bool valid;
    unsigned domain, bus, device, function;
  };
  const bus_case cases[] = {
      {"0000:01:00.0", true, 0, 1, 0, 0},
      {"00000000:0A:1F.7", true, 0, 10, 31, 7},
      {"1:00.0", false, 0, 0, 0, 0},
      {"3b:02.1", true, 0, 0x3b, 2, 1},
      {"abcd:ff:00.0", true, 0xabcd, 255, 0, 0},
      {"0000:01:00.0 ", false, 0, 0, 0, 0},
      {"0000:01-00.0", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      {"000:01:00.0", false, 0, 0, 0, 0},
  };
  for (const bus_case& c : cases) {
    unsigned domain = 99, bus = 99, device = 99, function = 99;
    ASSERT_EQ(fake_parse_bus_id(c.text, &domain, &bus, &device, &function), c.valid) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(domain, c.domain) << c.text;
    EXPECT_EQ(bus, c.bus) << c.text;
    EXPECT_EQ(device, c.device) << c.text;
    EXPECT_EQ(function, c.function) << c.text;
  }
}

TEST(FakeConfig, NvmlOrderIsAPermutationWithoutHiddenDevices) {
  const auto gpus = parse_ok("default|fault=no_nvml|default");
  std::vector<int> order;
  std::string error;
  ASSERT_TRUE(fake_parse_nvml_order("", gpus, &order, &error));
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  ASSERT_TRUE(fake_parse_nvml_order("2,1,0", gpus, &order, &error));
  EXPECT_EQ(order, (std::vector<int>{2, 0}));
  for (const char* bad : {"0,1", "0,1,1", "0,1,3", "0,,1,2", "a,b,c", "2,1,0,", "-1,0,1"})
    EXPECT_FALSE(fake_parse_nvml_order(bad, gpus, &order, &error)) << bad;
}

TEST(FakeConfig, EnvironmentBoundsThreadsAndInitError) {
  struct env_case {
    const char* gpus;
    const char* threads;
    const char* init_error;
    bool valid;
  };
  const env_case cases[] = {
      {"2", "", "", true},    {"2", "64", "100", true}, {"2", "0", "", false},
      {"2", "65", "", false}, {"2", "", "0", false},    {"2", "", "1000", false},
      {"two", "", "", false},
  };
  for (const env_case& c : cases) {
    setenv("VEK_FAKE_GPUS", c.gpus, 1);
    setenv("VEK_FAKE_GPU_THREADS", c.threads, 1);
    setenv("VEK_FAKE_CUINIT_ERROR", c.init_error, 1);
    fake_machine machine;
    std::string error;
    EXPECT_EQ(fake_machine_from_environment(&machine, &error), c.valid)
        << c.gpus << " / " << c.threads << " / " << c.init_error << ": " << error;
    if (c.valid) {
      EXPECT_EQ(machine.worker_threads, *c.threads ? 64u : 1u);
      EXPECT_EQ(machine.cuinit_error, *c.init_error ? 100 : 0);
    }
  }
  for (const char* name : {"VEK_FAKE_GPUS", "VEK_FAKE_GPU_THREADS", "VEK_FAKE_CUINIT_ERROR"})
    unsetenv(name);
}

}  // namespace
