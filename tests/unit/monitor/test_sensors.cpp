// CPU sensors against fixture machines: an Intel box (coretemp, RAPL powercap), an AMD box
// (k10temp, energy register 0xC001029B in a fake msr device file) and a bare machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "core/runtime.h"
#include "monitor/api_hooks.h"
#include "monitor/sensors.h"
#include "monitor_test_util.h"

using monitor_test::fixture_copy;
using monitor_test::host_root_guard;
using monitor_test::write_text;

namespace {

// The pause between two counter reads moves the counter, as real hardware would meanwhile.
std::string bumped_file;
std::string bumped_text;
void bump_counter_file() {
  usleep(20000);
  write_text(bumped_file, bumped_text);
}

std::string msr_file;
uint64_t msr_second_value = 0;
void write_register(const std::string& path, uint32_t reg, uint64_t value) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &value, sizeof value, static_cast<off_t>(reg)), 8);
  close(fd);
}
void bump_msr_counter() {
  usleep(20000);
  write_register(msr_file, 0xC001029B, msr_second_value);
}
// The msr driver answers EIO for a register the CPU lacks; a sparse file cannot, so this reader
// does.
bool amd_without_611(int cpu, uint32_t reg, uint64_t* value) {
  if (reg == 0x611 || reg == 0x606) return false;
  return read_msr_device(cpu, reg, value);
}

class SensorsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_sensor_pause(nullptr);
    set_msr_reader(nullptr);
  }
};

TEST_F(SensorsTest, IntelMachineGivesCoretempClockAndPackagePower) {
  fixture_copy machine("intel");
  host_root_guard root(machine.root());
  // coretemp's temp1 reads 0, so temp2 counts; the acpitz entry listed first is not a CPU sensor.
  EXPECT_DOUBLE_EQ(read_hwmon_temperature(), 45.0);
  EXPECT_DOUBLE_EQ(read_cpuinfo_mhz(), 3401.625);  // the first CPU listed

  bumped_file = machine.path("/sys/class/powercap/intel-rapl:0/energy_uj");
  bumped_text = "1500000\n";  // +0.5 J over at least 20 ms
  set_sensor_pause(bump_counter_file);
  double watts = read_powercap_power();
  EXPECT_GT(watts, 0.0);
  EXPECT_LE(watts, 0.5 / 0.020);
}

TEST_F(SensorsTest, PowercapCounterThatWrapsStillGivesPositivePower) {
  fixture_copy machine("intel");
  host_root_guard root(machine.root());
  std::string counter = machine.path("/sys/class/powercap/intel-rapl:0/energy_uj");
  // Wrap at the zone's own range: 262143328850 - 262143000000 + 400000 uJ = 0.72885 J.
  write_text(counter, "262143000000\n");
  bumped_file = counter;
  bumped_text = "400000\n";
  set_sensor_pause(bump_counter_file);
  double watts = read_powercap_power();
  EXPECT_GT(watts, 0.0);
  EXPECT_LE(watts, 0.72885 / 0.020);

  // Without a range file the 64-bit rule applies; the result is still a positive reading.
  unlink(machine.path("/sys/class/powercap/intel-rapl:0/max_energy_range_uj").c_str());
  write_text(counter, "18446744073709551000\n");
  bumped_text = "1000\n";
  watts = read_powercap_power();
  EXPECT_GT(watts, 0.0);
  EXPECT_LE(watts, 0.002 / 0.020);
}

TEST_F(SensorsTest, PowercapCounterThatDoesNotMoveFallsThroughToTheLoadEstimate) {
  fixture_copy machine("intel");
  host_root_guard root(machine.root());
  set_sensor_pause([] {});
  EXPECT_EQ(read_powercap_power(), -1.0);
  // No msr device and no k10temp power in this tree: /proc/stat gives 10000 busy of 20000 -> 32.5
  // W.
  cpu_load_history history;
  EXPECT_DOUBLE_EQ(read_cpu_power(history), 32.5);
}

TEST_F(SensorsTest, AmdMachineReadsTheAmdEnergyRegister) {
  fixture_copy machine("amd");
  host_root_guard root(machine.root());
  EXPECT_DOUBLE_EQ(read_hwmon_temperature(), 61.25);
  EXPECT_DOUBLE_EQ(read_cpuinfo_mhz(), 4650.21);

  msr_file = machine.path("/dev/cpu/0/msr");
  write_register(msr_file, 0xC0010299, 16u << 8);       // energy unit 1/2^16 J
  write_register(msr_file, 0xC001029B, 0xFFFFF000ull);  // the low 32 bits wrap below
  msr_second_value = 0x1'0000'F000ull;                  // +0x10000 counts = 1 J
  set_msr_reader(amd_without_611);
  set_sensor_pause(bump_msr_counter);
  double watts = read_msr_power();
  EXPECT_GT(watts, 0.0);
  EXPECT_LE(watts, 1.0 / 0.020);

  // Through the whole chain: no powercap here, so the register wins over the load estimate.
  write_register(msr_file, 0xC001029B, 0xFFFFF000ull);
  cpu_load_history history;
  double chained = read_cpu_power(history);
  EXPECT_GT(chained, 0.0);
  EXPECT_LE(chained, 1.0 / 0.020);
}

TEST_F(SensorsTest, IntelPackageRegisterIsPreferredWhenReadable) {
  fixture_copy machine("amd");
  host_root_guard root(machine.root());
  msr_file = machine.path("/dev/cpu/0/msr");
  write_register(msr_file, 0x606, 14u << 8);
  write_register(msr_file, 0x611, 100);
  write_register(msr_file, 0xC001029B, 5);
  msr_second_value = 5;  // the AMD counter does not move: a reading must come from 0x611
  bumped_file.clear();
  set_sensor_pause([] {
    usleep(20000);
    write_register(msr_file, 0x611, 100 + (1u << 14));  // +1 J
  });
  double watts = read_msr_power();
  EXPECT_GT(watts, 0.0);
  EXPECT_LE(watts, 1.0 / 0.020);
}

TEST_F(SensorsTest, ZenpowerHwmonGivesPowerWhenNothingEarlierDoes) {
  fixture_copy machine("amd");
  host_root_guard root(machine.root());
  write_text(machine.path("/sys/class/hwmon/hwmon2/name"), "zenpower\n");
  write_text(machine.path("/sys/class/hwmon/hwmon2/power1_input"), "88500000\n");
  EXPECT_DOUBLE_EQ(read_hwmon_power(), 88.5);
  cpu_load_history history;
  EXPECT_DOUBLE_EQ(read_cpu_power(history), 88.5);  // no msr file: the register source is skipped
  write_text(machine.path("/sys/class/hwmon/hwmon2/power1_input"), "0\n");
  EXPECT_EQ(read_hwmon_power(), -1.0);
}

TEST_F(SensorsTest, BareMachinePublishesMinusOneForAllThree) {
  fixture_copy machine("bare");
  host_root_guard root(machine.root());
  cpu_load_history history;
  sample_cpu_sensors(history);
  double temp = 0, mhz = 0, power = 0;
  get_cpu_sensors(&temp, &mhz, &power);
  EXPECT_EQ(temp, -1.0);
  EXPECT_EQ(mhz, -1.0);
  EXPECT_EQ(power, -1.0);
}

TEST_F(SensorsTest, SamplePublishesTheTripleOfOnePass) {
  fixture_copy machine("amd");
  host_root_guard root(machine.root());
  cpu_load_history history;
  sample_cpu_sensors(history);
  double temp = 0, mhz = 0, power = 0;
  get_cpu_sensors(&temp, &mhz, &power);
  EXPECT_DOUBLE_EQ(temp, 61.25);
  EXPECT_DOUBLE_EQ(mhz, 4650.21);
  EXPECT_DOUBLE_EQ(power, 200.0 / 1000.0 * 65.0);  // load estimate: 200 busy of 1000
}

TEST(SensorArithmetic, CounterDifferences) {
  struct row {
    uint64_t first, second;
    double elapsed, watts;
  };
  const row powercap[] = {
      {1'000'000, 3'000'000, 0.5, 4.0},
      {UINT64_MAX - 999'999, 1'000'000, 1.0, 1.999999},  // wrap at 2^64 - 1
      {5, 6, 0.0, 0.0},                                  // no time passed: no reading
  };
  for (const row& r : powercap)
    EXPECT_NEAR(powercap_watts(r.first, r.second, r.elapsed), r.watts, 1e-9) << r.first;

  // Registers: only the low 32 bits count, as an unsigned 32-bit difference.
  EXPECT_DOUBLE_EQ(msr_watts(0x10, 0x10 + (1u << 16), 16, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(msr_watts(0xFFFF'FFF0ull, 0x1'0000'0010ull, 4, 0.5), 4.0);  // 0x20 / 16 / 0.5
  EXPECT_DOUBLE_EQ(msr_watts(0xABCD'0000'0000ull, 0x1234'0000'0000ull, 14, 1.0), 0.0);
}

TEST(SensorArithmetic, LoadEstimateUsesBothPreviousValuesAndClamps) {
  struct step {
    uint64_t busy, total;
    double load;
  };
  const step steps[] = {
      {250, 1000, 25.0},    // first sample: since boot
      {750, 2000, 50.0},    // 500 busy of 1000 ticks
      {750, 2000, 50.0},    // no tick passed: the last load stands
      {700, 3000, 0.0},     // busy went backwards (counter reset): clamped to 0
      {2700, 4000, 100.0},  // more busy than elapsed: clamped to 100
  };
  cpu_load_history history;
  for (const step& s : steps)
    EXPECT_DOUBLE_EQ(load_percent(history, s.busy, s.total), s.load) << s.total;
}

}  // namespace

namespace {

TEST(ApiHostReadings, SummaryTemperatureAndFrequencyFiles) {
  {
    fixture_copy machine("intel");
    host_root_guard root(machine.root());
    // The first listed file that exists decides, even when it reads 0.
    EXPECT_EQ(api_cpu_temperature(), 0.0);
    EXPECT_EQ(api_cpu_frequency_khz(), 3400000);
    write_text(machine.path("/sys/devices/platform/coretemp.0/hwmon/hwmon1/temp1_input"),
               "48500\n");
    EXPECT_DOUBLE_EQ(api_cpu_temperature(), 48.5);
    write_text(machine.path("/sys/devices/platform/coretemp.0/hwmon/hwmon1/temp1_input"),
               "garbage\n");
    EXPECT_EQ(api_cpu_temperature(), 0.0);
  }
  {
    fixture_copy machine("amd");
    host_root_guard root(machine.root());
    EXPECT_DOUBLE_EQ(api_cpu_temperature(), 61.25);
    EXPECT_EQ(api_cpu_frequency_khz(), 0);
  }
  {
    fixture_copy machine("bare");
    host_root_guard root(machine.root());
    EXPECT_EQ(api_cpu_temperature(), 0.0);
    EXPECT_EQ(api_cpu_frequency_khz(), 0);
  }
}

}  // namespace

namespace {

TEST(SensorsThreadLive, PublishesReadingsUntilTheProcessStops) {
  fixture_copy machine("amd");
  host_root_guard root(machine.root());
  {
    mutex_lock guard(sensors_lock);
    cpu_sensors = {};
  }
  std::thread sampler([] { sensors_thread(nullptr); });
  double temp = 0, mhz = 0, power = 0;
  for (int i = 0; i < 300 && temp == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    get_cpu_sensors(&temp, &mhz, &power);
  }
  keep_running.store(0);
  sampler.join();  // ends after its current 2 s pause
  keep_running.store(1);
  EXPECT_DOUBLE_EQ(temp, 61.25);
  EXPECT_DOUBLE_EQ(mhz, 4650.21);
  EXPECT_GT(power, 0.0);
  mutex_lock guard(sensors_lock);
  cpu_sensors = {};
}

}  // namespace
