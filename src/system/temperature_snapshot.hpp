// The temperature snapshot: the readings the machine exposes without a driver of our own, cleaned
// and sorted for the front end.
//
// On this system the readings come from the hardware-monitor drivers of the sys tree
// (<sys>/class/hwmon/hwmon*/{name,temp*_input,temp*_label}, millidegrees), its thermal zones
// (<sys>/class/thermal/thermal_zone*/{type,temp}) and NVIDIA's nvidia-smi when it is installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/captured_run.hpp"
#include "records/system_records.hpp"
#include "system/system_readers.hpp"

namespace vantorel::system {

// The readings kept: -20 to 160 °C inclusive.
inline constexpr double lowest_temperature_c = -20.0;
inline constexpr double highest_temperature_c = 160.0;

struct TemperatureSources {
    SystemRoots roots;
    std::optional<std::filesystem::path> nvidia_smi;  // none: not installed
    std::chrono::milliseconds time_limit = platform::external_program_time_limit;
};

// This machine's sources: /sys, and nvidia-smi when it is found on PATH.
TemperatureSources machine_temperature_sources();

// The kind of a hardware-monitor driver: coretemp, k10temp, zenpower → "cpu"; amdgpu, nouveau,
// radeon → "gpu"; nvme, drivetemp → "storage"; acpitz → "system"; any other → "other".
std::string_view temperature_kind_of_driver(std::string_view driver);

// Every reading of the sources, in this order: the hardware monitors (in the order of their
// numbers, each input in the order of its number, named by its label or else "<driver> <n>"),
// nvidia-smi's rows (name, kind "gpu") and the thermal zones (named by their type, kind
// "system"). Each reading belongs to a device: a monitor's is its chip name with the canonical
// path of its device link (of the monitor folder without one), a zone's its folder, a tool row's
// its row. When devices of one kind carry the same label (compared without regard to case), each
// is shown as "<device> <label>", the device being the last name of that path ("nvme0 Composite",
// "thermal_zone1 acpitz", "gpu1 NVIDIA ..."); the same device read twice keeps the plain label.
// A reading that is missing, not a number or outside -20..160 °C is left out; the others are
// rounded to one decimal place. Sources that do not exist add nothing; `error` stays empty.
TemperatureProbe collect_temperature_probe(const TemperatureSources& sources);

// The snapshot of a probe, or of the collector's failure message: only finite readings within
// -20..160 °C, only the first of each kind and name compared without regard to case, sorted by
// kind and then name byte by byte (stable); `error` is the probe's or the failure's text.
SystemTemperatureSnapshot temperature_snapshot_of(std::expected<TemperatureProbe, std::string> probe, std::uint64_t now);

// The blocking work of `system_temperature_snapshot`.
SystemTemperatureSnapshot read_temperature_sensors(const TemperatureSources& sources);

// The answer when the command's task fails: no sensors, "硬件温度读取线程异常：<cause>".
SystemTemperatureSnapshot temperature_task_failure(const std::string& cause);

}  // namespace vantorel::system
