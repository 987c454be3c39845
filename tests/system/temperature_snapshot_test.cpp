#include "system/temperature_snapshot.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/scratch_dir.hpp"
#include "system/register_commands.hpp"
#include "system/system_sources.hpp"

namespace {

using namespace vantorel;
using nlohmann::json;

// The sensors as the front end receives them.
std::string written(const std::vector<TemperatureSensor>& sensors) { return vantorel::json::to_compact(sensors); }

// A stand-in for nvidia-smi: prints `rows` when asked with the temperature query, else fails.
std::filesystem::path fake_nvidia_smi(const test::ScratchDir& dir, const std::string& rows) {
    const auto program = dir.write("bin/nvidia-smi", "#!/bin/sh\n"
                                                     "[ \"$1 $2\" = \"--query-gpu=name,temperature.gpu --format=csv,noheader,nounits\" ] || exit 9\n"
                                                     "printf '" + rows + "'\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
}

void monitor(const test::ScratchDir& dir, const std::string& hwmon, const std::string& driver,
             const std::vector<std::tuple<int, std::string, std::string>>& inputs) {
    const auto folder = "sys/class/hwmon/" + hwmon + "/";
    if (!driver.empty()) dir.write(folder + "name", driver + "\n");
    for (const auto& [n, label, value] : inputs) {
        dir.write(folder + "temp" + std::to_string(n) + "_input", value + "\n");
        if (!label.empty()) dir.write(folder + "temp" + std::to_string(n) + "_label", label + "\n");
    }
}

class TemperatureSnapshot : public ::testing::Test {
protected:
    system::TemperatureSources sources() const {
        system::TemperatureSources s;
        s.roots = system::SystemRoots{dir_ / "proc", dir_ / "sys"};
        return s;
    }
    test::ScratchDir dir_;
};

TEST_F(TemperatureSnapshot, ReadsMonitorsToolAndZonesWithKindsRangeDedupeAndOrder) {
    monitor(dir_, "hwmon0", "coretemp", {{1, "Core 0", "45678"}, {2, "CORE 0", "50000"}, {3, "Package id 0", "abc"}});
    monitor(dir_, "hwmon1", "amdgpu", {{1, "edge", "161000"}, {2, "junction", "160000"}});
    monitor(dir_, "hwmon2", "nvme", {{1, "Composite", "-21000"}, {2, "Sensor 1", "-20000"}});
    monitor(dir_, "hwmon3", "acpitz", {{1, "", "27800"}});
    monitor(dir_, "hwmon10", "iwlwifi_1", {{1, "", "41000"}});
    monitor(dir_, "hwmon4", "k10temp", {{1, "Tctl", ""}});
    dir_.write("sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
    dir_.write("sys/class/thermal/thermal_zone0/temp", "52000\n");
    dir_.write("sys/class/thermal/thermal_zone1/type", "acpitz\n");
    dir_.write("sys/class/thermal/thermal_zone1/temp", "not a number\n");
    auto s = sources();
    s.nvidia_smi = fake_nvidia_smi(dir_, "NVIDIA GeForce RTX 4090, 61\\nNVIDIA Broken, N/A\\nno comma\\n");

    const auto snapshot = system::read_temperature_sensors(s);
    EXPECT_EQ(snapshot.error, "");
    EXPECT_GT(snapshot.sampled_at, 0u);
    EXPECT_EQ(written(snapshot.sensors), written({
                                             {"Core 0", "cpu", 45.7},
                                             {"NVIDIA GeForce RTX 4090", "gpu", 61.0},
                                             {"junction", "gpu", 160.0},
                                             {"iwlwifi_1 1", "other", 41.0},
                                             {"Sensor 1", "storage", -20.0},
                                             {"acpitz 1", "system", 27.8},
                                             {"x86_pkg_temp", "system", 52.0},
                                         }));
}

// Equal labels of different devices are told apart by the device; the same device reached
// through two monitor entries is listed once.
TEST_F(TemperatureSnapshot, EqualLabelsOfDifferentDevicesAreBothListedUnderTheirDevices) {
    namespace fs = std::filesystem;
    const auto device_monitor = [&](const std::string& device, const std::string& hwmon, const std::string& label,
                                    const std::string& value) {
        const std::string folder = "sys/devices/pci0000:00/" + device + "/hwmon/" + hwmon + "/";
        dir_.write(folder + "name", "nvme\n");
        dir_.write(folder + "temp1_input", value + "\n");
        dir_.write(folder + "temp1_label", label + "\n");
        fs::create_directories(dir_ / "sys/class/hwmon");
        fs::create_directory_symlink(dir_ / folder, dir_ / "sys/class/hwmon" / hwmon);
        fs::create_directory_symlink(dir_ / ("sys/devices/pci0000:00/" + device), dir_ / folder / "device");
    };
    device_monitor("nvme0", "hwmon2", "Composite", "38900");
    device_monitor("nvme1", "hwmon3", "Composite", "41900");
    // The first drive once more under a second entry: the same sensor.
    fs::create_directory_symlink(dir_ / "sys/devices/pci0000:00/nvme0/hwmon/hwmon2", dir_ / "sys/class/hwmon/hwmon7");
    // A label of one device only keeps its plain name.
    device_monitor("nvme2", "hwmon4", "Sensor 2", "40000");
    for (const auto& [zone, value] : {std::pair{"thermal_zone0", "27800"}, std::pair{"thermal_zone1", "29800"}}) {
        dir_.write(std::string("sys/class/thermal/") + zone + "/type", "acpitz\n");
        dir_.write(std::string("sys/class/thermal/") + zone + "/temp", std::string(value) + "\n");
    }
    auto s = sources();
    s.nvidia_smi = fake_nvidia_smi(dir_, "NVIDIA RTX A4000, 51\nNVIDIA RTX A4000, 53\n");

    EXPECT_EQ(written(system::read_temperature_sensors(s).sensors), written({
                                                                     {"gpu0 NVIDIA RTX A4000", "gpu", 51.0},
                                                                     {"gpu1 NVIDIA RTX A4000", "gpu", 53.0},
                                                                     {"Sensor 2", "storage", 40.0},
                                                                     {"nvme0 Composite", "storage", 38.9},
                                                                     {"nvme1 Composite", "storage", 41.9},
                                                                     {"thermal_zone0 acpitz", "system", 27.8},
                                                                     {"thermal_zone1 acpitz", "system", 29.8},
                                                                 }));
}

TEST_F(TemperatureSnapshot, DriverKinds) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"coretemp", "cpu"}, {"k10temp", "cpu"},      {"zenpower", "cpu"},  {"amdgpu", "gpu"},
        {"nouveau", "gpu"},  {"radeon", "gpu"},       {"nvme", "storage"},  {"drivetemp", "storage"},
        {"acpitz", "system"}, {"iwlwifi_1", "other"}, {"CoreTemp", "other"}, {"", "other"},
    };
    for (const auto& [driver, kind] : cases) EXPECT_EQ(system::temperature_kind_of_driver(driver), kind) << driver;
}

TEST_F(TemperatureSnapshot, NoSourcesGiveAnEmptyListAndNoError) {
    const auto snapshot = system::read_temperature_sensors(sources());
    EXPECT_TRUE(snapshot.sensors.empty());
    EXPECT_EQ(snapshot.error, "");

    // A tool that fails adds nothing either.
    auto s = sources();
    s.nvidia_smi = dir_.write("bin/failing", "#!/bin/sh\necho 'GPU, 50'\nexit 3\n");
    std::filesystem::permissions(*s.nvidia_smi, std::filesystem::perms::owner_all);
    EXPECT_TRUE(system::read_temperature_sensors(s).sensors.empty());
}

TEST(TemperatureSnapshotCleaning, KeepsFiniteInRangeFirstOfEachKeyStablySorted) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    TemperatureProbe probe{{
                               {"b", "system", 30},
                               {"Drive", "storage", 40},
                               {"drive", "STORAGE", 41},  // the same key as "Drive"/"storage"
                               {"nan", "cpu", nan},
                               {"inf", "cpu", inf},
                               {"hot", "cpu", 160.01},
                               {"a", "system", 31},
                               {"C", "system", 32},  // "C" < "a" < "b" byte by byte
                               {"B", "system", 33},  // the same key as "b"/"system"
                               {"Ä", "gpu", 50},
                               {"ä", "gpu", 51},
                           },
                           "partial"};
    const auto snapshot = system::temperature_snapshot_of(std::move(probe), 1234);
    EXPECT_EQ(snapshot.sampled_at, 1234u);
    EXPECT_EQ(snapshot.error, "partial");
    EXPECT_EQ(written(snapshot.sensors), written({{"Ä", "gpu", 50},
                                                  {"Drive", "storage", 40},
                                                  {"C", "system", 32},
                                                  {"a", "system", 31},
                                                  {"b", "system", 30}}));

    const auto failed = system::temperature_snapshot_of(std::unexpected(std::string("无法读取")), 9);
    EXPECT_TRUE(failed.sensors.empty());
    EXPECT_EQ(failed.error, "无法读取");
    EXPECT_EQ(failed.sampled_at, 9u);
}

TEST_F(TemperatureSnapshot, CommandAnswersTheSnapshotOrTheTaskFailureRecord) {
    monitor(dir_, "hwmon0", "coretemp", {{1, "Core 0", "40000"}});
    test::CommandRunner runner(&system::register_commands);
    {
        system::ScopedSourcesForTest<system::TemperatureSources> scoped([this] { return sources(); });
        const auto answer = runner.call("system_temperature_snapshot", json::object());
        ASSERT_TRUE(answer.ok) << answer.text;
        const auto value = json::parse(answer.text);
        EXPECT_EQ(value.at("sensors"), json::parse(R"([{"name":"Core 0","kind":"cpu","temperatureC":40.0}])"));
        EXPECT_EQ(value.at("error"), "");
        std::vector<std::string> keys;
        for (const auto& [key, unused] : value.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"error", "sampledAt", "sensors"}));  // nlohmann sorts them
        EXPECT_TRUE(answer.text.starts_with(R"({"sampledAt":)")) << answer.text;
    }
    {
        system::ScopedSourcesForTest<system::TemperatureSources> scoped(
            []() -> system::TemperatureSources { throw std::runtime_error("sensor bus gone"); });
        const auto answer = runner.call("system_temperature_snapshot", json::object());
        ASSERT_TRUE(answer.ok) << answer.text;
        const auto value = json::parse(answer.text);
        EXPECT_EQ(value.at("sensors"), json::array());
        EXPECT_EQ(value.at("error"), "硬件温度读取线程异常：sensor bus gone");
        EXPECT_GT(value.at("sampledAt").get<std::uint64_t>(), 0u);
    }
}

}  // namespace
