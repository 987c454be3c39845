#include "system/system_activity.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vantorel::system {

namespace {

std::atomic<LastInputReader> last_input_reader{nullptr};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t difference(std::uint64_t later, std::uint64_t earlier) { return later > earlier ? later - earlier : 0; }

std::optional<double> read_percent(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    std::istringstream fields(text);
    double value = 0;
    if (!(fields >> value) || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

void set_last_input_reader(LastInputReader reader) { last_input_reader.store(reader); }

std::optional<CpuTimes> system_cpu_times(const std::filesystem::path& proc_stat) {
    std::ifstream in(proc_stat);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    std::istringstream fields(line);
    std::string label;
    if (!(fields >> label) || label != "cpu") return std::nullopt;
    // user nice system idle iowait irq softirq steal (guest time is already part of user time)
    std::vector<std::uint64_t> values;
    std::uint64_t value = 0;
    while (values.size() < 8 && fields >> value) values.push_back(value);
    if (values.size() < 4) return std::nullopt;
    CpuTimes times;
    for (const auto v : values) times.total = saturating_add(times.total, v);
    times.idle = saturating_add(values[3], values.size() > 4 ? values[4] : 0);
    return times;
}

double cpu_busy_percent(const std::optional<CpuTimes>& first, const std::optional<CpuTimes>& second) {
    if (!first || !second) return 100.0;
    const std::uint64_t total = difference(second->total, first->total);
    if (total == 0) return 0.0;
    const std::uint64_t idle = difference(second->idle, first->idle);
    const double busy = static_cast<double>(difference(total, idle)) * 100.0 / static_cast<double>(total);
    return std::min(busy, 100.0);
}

GpuLoad read_gpu_load(const std::filesystem::path& drm_class) {
    GpuLoad load;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(drm_class, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The cards themselves, not their connectors ("card0-DP-1").
        if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;
        const auto value = read_percent(it->path() / "device" / "gpu_busy_percent");
        if (!value) continue;
        load.percent = std::max(load.percent, std::clamp(*value, 0.0, 100.0));
        load.available = true;
    }
    return load;
}

SystemIdleSnapshot sample_system_activity(const ActivitySources& sources) {
    const auto first = system_cpu_times(sources.proc_stat);
    std::this_thread::sleep_for(sources.cpu_interval);
    const auto second = system_cpu_times(sources.proc_stat);
    SystemIdleSnapshot sample;
    const GpuLoad gpu = read_gpu_load(sources.drm_class);
    sample.gpu_available = gpu.available;
    sample.gpu_percent = gpu.available ? gpu.percent : 0.0;
    sample.cpu_percent = cpu_busy_percent(first, second);
    if (const auto reader = last_input_reader.load()) sample.idle_seconds = reader().value_or(0);
    return sample;
}

SystemIdleSnapshot sample_system_activity() { return sample_system_activity(ActivitySources{}); }

}  // namespace vantorel::system
