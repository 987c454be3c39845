#include "system/temperature_snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/file_utils.hpp"
#include "base/unicode_case.hpp"
#include "platform/unicode_text.hpp"
#include "system/system_sources.hpp"

namespace vantorel::system {

namespace fs = std::filesystem;

namespace {

// The number after `prefix` in a name such as "hwmon3" or "temp2_input" (up to `suffix`).
std::optional<unsigned> number_in_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// The entries of a folder whose names carry a number, in the order of the numbers.
std::vector<std::pair<unsigned, fs::path>> numbered_entries(const fs::path& folder, std::string_view prefix,
                                                            std::string_view suffix) {
    std::vector<std::pair<unsigned, fs::path>> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (const auto n = number_in_name(it->path().filename().string(), prefix, suffix))
            entries.emplace_back(*n, it->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string trimmed_file(const fs::path& file) {
    const auto text = read_system_file(file);
    return text ? std::string(platform::trim_unicode(*text)) : std::string();
}

// A decimal number, the whole trimmed text; none otherwise.
std::optional<double> parse_number(std::string_view text) {
    text = platform::trim_unicode(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One reading before names are settled: the device it belongs to (its identity and the short
// name shown when its label is not unique) and the label it carries.
struct DeviceReading {
    std::string device_id;    // equal for the same device read twice
    std::string device_name;  // "nvme0", "thermal_zone1", "gpu0"
    std::string label;
    std::string_view kind;
    std::optional<double> celsius;
};

std::optional<double> millidegrees(const fs::path& file) {
    const auto text = read_system_file(file);
    if (!text) return std::nullopt;
    const auto value = parse_number(*text);
    if (!value) return std::nullopt;
    return *value / 1000.0;
}

// The device behind a monitor: its canonical path and the path's last name; without a device
// link, the monitor folder itself.
std::pair<std::string, std::string> monitor_device(const fs::path& monitor, const std::string& driver) {
    std::error_code ec;
    fs::path device = fs::canonical(monitor / "device", ec);
    if (ec) device = fs::weakly_canonical(monitor, ec);
    if (ec || device.empty()) device = monitor;
    return {driver + "@" + device.string(), device.filename().string()};
}

void add_hardware_monitors(std::vector<DeviceReading>& readings, const fs::path& sys) {
    for (const auto& [number, monitor] : numbered_entries(sys / "class" / "hwmon", "hwmon", "")) {
        std::string driver = trimmed_file(monitor / "name");
        if (driver.empty()) driver = monitor.filename().string();
        const std::string_view kind = temperature_kind_of_driver(driver);
        auto [device_id, device_name] = monitor_device(monitor, driver);
        for (const auto& [input, file] : numbered_entries(monitor, "temp", "_input")) {
            std::string name = trimmed_file(monitor / fmt::format("temp{}_label", input));
            if (name.empty()) name = fmt::format("{} {}", driver, input);
            readings.push_back({device_id, device_name, std::move(name), kind, millidegrees(file)});
        }
    }
}

void add_nvidia_readings(std::vector<DeviceReading>& readings, const TemperatureSources& sources) {
    if (!sources.nvidia_smi) return;
    const auto output = helper_program_output(
        *sources.nvidia_smi, {"--query-gpu=name,temperature.gpu", "--format=csv,noheader,nounits"}, sources.time_limit);
    if (!output) return;
    std::size_t row = 0;
    for (const std::string_view line : text_lines(*output)) {
        const auto comma = line.find(',');
        if (comma == std::string_view::npos) continue;
        std::string_view value = line.substr(comma + 1);
        value = value.substr(0, value.find(','));
        const std::string device = fmt::format("gpu{}", row++);  // the tool lists each adapter once
        readings.push_back({"nvidia-smi@" + device, device, std::string(platform::trim_unicode(line.substr(0, comma))),
                            "gpu", parse_number(value)});
    }
}

void add_thermal_zones(std::vector<DeviceReading>& readings, const fs::path& sys) {
    for (const auto& [number, zone] : numbered_entries(sys / "class" / "thermal", "thermal_zone", "")) {
        std::string name = trimmed_file(zone / "type");
        if (name.empty()) name = zone.filename().string();
        std::error_code ec;
        fs::path device = fs::weakly_canonical(zone, ec);
        if (ec) device = zone;
        readings.push_back({"thermal@" + device.string(), zone.filename().string(), std::move(name), "system",
                            millidegrees(zone / "temp")});
    }
}

// The readings as sensors: a label that several devices of one kind carry is shown as
// "<device> <label>"; a label of one device keeps its plain name. A reading that is missing, not
// a number or out of range is left out, the rest rounded to a tenth.
void add_named_sensors(TemperatureProbe& probe, const std::vector<DeviceReading>& readings) {
    std::map<std::string, std::set<std::string>> devices_of_label;
    for (const auto& reading : readings) {
        const auto& c = reading.celsius;
        if (!c || !std::isfinite(*c) || *c < lowest_temperature_c || *c > highest_temperature_c) continue;
        devices_of_label[std::string(reading.kind) + "|" + base::full_lowercase(reading.label)].insert(reading.device_id);
    }
    for (const auto& reading : readings) {
        const auto& c = reading.celsius;
        if (!c || !std::isfinite(*c) || *c < lowest_temperature_c || *c > highest_temperature_c) continue;
        const bool shared = devices_of_label[std::string(reading.kind) + "|" + base::full_lowercase(reading.label)].size() > 1;
        std::string name = shared ? reading.device_name + " " + reading.label : reading.label;
        probe.sensors.push_back(TemperatureSensor{std::move(name), std::string(reading.kind), std::round(*c * 10.0) / 10.0});
    }
}

}  // namespace

TemperatureSources machine_temperature_sources() {
    TemperatureSources sources;
    sources.nvidia_smi = find_program_on_path("nvidia-smi");
    return sources;
}

std::string_view temperature_kind_of_driver(std::string_view driver) {
    if (driver == "coretemp" || driver == "k10temp" || driver == "zenpower") return "cpu";
    if (driver == "amdgpu" || driver == "nouveau" || driver == "radeon") return "gpu";
    if (driver == "nvme" || driver == "drivetemp") return "storage";
    if (driver == "acpitz") return "system";
    return "other";
}

TemperatureProbe collect_temperature_probe(const TemperatureSources& sources) {
    std::vector<DeviceReading> readings;
    add_hardware_monitors(readings, sources.roots.sys);
    add_nvidia_readings(readings, sources);
    add_thermal_zones(readings, sources.roots.sys);
    TemperatureProbe probe;
    add_named_sensors(probe, readings);
    return probe;
}

SystemTemperatureSnapshot temperature_snapshot_of(std::expected<TemperatureProbe, std::string> probe, std::uint64_t now) {
    SystemTemperatureSnapshot snapshot;
    snapshot.sampled_at = now;
    if (!probe) {
        snapshot.error = std::move(probe.error());
        return snapshot;
    }
    std::set<std::string, std::less<>> seen;
    for (auto& sensor : probe->sensors) {
        const double c = sensor.temperature_c;
        if (!std::isfinite(c) || c < lowest_temperature_c || c > highest_temperature_c) continue;
        if (!seen.insert(base::full_lowercase(sensor.kind) + "|" + base::full_lowercase(sensor.name)).second) continue;
        snapshot.sensors.push_back(std::move(sensor));
    }
    std::stable_sort(snapshot.sensors.begin(), snapshot.sensors.end(),
                     [](const TemperatureSensor& a, const TemperatureSensor& b) {
                         if (a.kind != b.kind) return a.kind < b.kind;
                         return a.name < b.name;
                     });
    snapshot.error = std::move(probe->error);
    return snapshot;
}

SystemTemperatureSnapshot read_temperature_sensors(const TemperatureSources& sources) {
    return temperature_snapshot_of(collect_temperature_probe(sources), base::unix_time_seconds());
}

SystemTemperatureSnapshot temperature_task_failure(const std::string& cause) {
    return temperature_snapshot_of(std::unexpected(base::thread_failure_message("硬件温度读取", cause)),
                                   base::unix_time_seconds());
}

}  // namespace vantorel::system
