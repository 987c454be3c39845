#include "system/system_activity.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/unicode_text.hpp"
#include "system/system_sources.hpp"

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

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end == text.data()) return std::nullopt;
    return value;
}

// The numeric entries of a folder ("1234" of /proc, "7" of fd/).
std::vector<std::string> numeric_entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            names.push_back(std::move(name));
    }
    return names;
}

// One fdinfo text of a DRM descriptor into the counters.
void add_drm_client(DrmEngineCounters& counters, std::string_view fdinfo) {
    std::string pdev;
    std::string client;
    std::map<std::string, std::uint64_t> busy;
    std::map<std::string, std::uint64_t> capacity;
    for (const std::string_view line : text_lines(fdinfo)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = platform::trim_unicode(line.substr(colon + 1));
        if (key == "drm-pdev") {
            pdev = std::string(value);
        } else if (key == "drm-client-id") {
            client = std::string(value);
        } else if (key.starts_with("drm-engine-capacity-")) {
            if (const auto n = parse_unsigned(value); n && *n > 0) capacity[std::string(key.substr(20))] = *n;
        } else if (key.starts_with("drm-engine-")) {
            if (!value.ends_with("ns")) continue;
            if (const auto n = parse_unsigned(value)) busy[std::string(key.substr(11))] = *n;
        }
    }
    if (client.empty()) return;
    for (const auto& [engine, ns] : busy) {
        const auto cap = capacity.find(engine);
        counters.engines[{pdev, client, engine}] = DrmClientEngine{ns, cap == capacity.end() ? 1 : cap->second};
    }
}

}  // namespace

ActivitySources ActivitySources::machine() {
    ActivitySources sources;
    sources.nvidia_smi = find_program_on_path("nvidia-smi");
    return sources;
}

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
        std::error_code link_ec;
        const auto device = std::filesystem::canonical(it->path() / "device", link_ec);
        if (!link_ec) load.devices.insert(device.filename().string());
    }
    return load;
}

std::optional<double> read_nvidia_gpu_load(const std::filesystem::path& nvidia_smi, std::chrono::milliseconds time_limit) {
    const auto output =
        helper_program_output(nvidia_smi, {"--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"}, time_limit);
    if (!output) return std::nullopt;
    std::optional<double> highest;
    for (const std::string_view line : text_lines(*output)) {
        const std::string_view text = platform::trim_unicode(line);
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) continue;
        highest = std::max(highest.value_or(0.0), std::clamp(value, 0.0, 100.0));
    }
    return highest;
}

DrmEngineCounters read_drm_engine_counters(const std::filesystem::path& proc, uid_t owner) {
    DrmEngineCounters counters;
    for (const auto& pid : numeric_entries(proc)) {
        const auto process = proc / pid;
        struct stat info {};
        if (::stat(process.c_str(), &info) != 0 || info.st_uid != owner) continue;
        for (const auto& fd : numeric_entries(process / "fd")) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(process / "fd" / fd, ec);
            if (ec || !target.string().starts_with("/dev/dri/")) continue;
            if (const auto text = read_system_file(process / "fdinfo" / fd)) add_drm_client(counters, *text);
        }
    }
    return counters;
}

std::optional<double> drm_engine_busy_percent(const DrmEngineCounters& first, const DrmEngineCounters& second,
                                              std::uint64_t elapsed_ns, const std::set<std::string>& skip) {
    if (elapsed_ns == 0) return std::nullopt;
    // (pdev, engine) → busy time added over the interval, and its engine count
    std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::uint64_t>> added;
    for (const auto& [key, later] : second.engines) {
        const auto& [pdev, client, engine] = key;
        if (skip.contains(pdev)) continue;
        const auto earlier = first.engines.find(key);
        if (earlier == first.engines.end()) continue;  // a client that came within the interval
        auto& [busy, capacity] = added[{pdev, engine}];
        busy = saturating_add(busy, difference(later.busy_ns, earlier->second.busy_ns));
        capacity = std::max(capacity, later.capacity);
    }
    if (added.empty()) return std::nullopt;
    double highest = 0.0;
    for (const auto& [key, value] : added) {
        const auto& [busy, capacity] = value;
        const double percent = static_cast<double>(busy) * 100.0 /
                               (static_cast<double>(elapsed_ns) * static_cast<double>(std::max<std::uint64_t>(capacity, 1)));
        highest = std::max(highest, std::clamp(percent, 0.0, 100.0));
    }
    return highest;
}

SystemIdleSnapshot sample_system_activity(const ActivitySources& sources) {
    const uid_t owner = sources.owner.value_or(::getuid());
    std::future<std::optional<double>> nvidia;
    if (sources.nvidia_smi) {
        nvidia = std::async(std::launch::async,
                            [&sources] { return read_nvidia_gpu_load(*sources.nvidia_smi, sources.time_limit); });
    }
    const auto first = system_cpu_times(sources.proc_stat);
    const DrmEngineCounters first_engines = read_drm_engine_counters(sources.proc, owner);
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(sources.cpu_interval);
    const auto second = system_cpu_times(sources.proc_stat);
    const DrmEngineCounters second_engines = read_drm_engine_counters(sources.proc, owner);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);

    SystemIdleSnapshot sample;
    GpuLoad gpu = read_gpu_load(sources.drm_class);
    const auto engines = drm_engine_busy_percent(first_engines, second_engines,
                                                 static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 1)),
                                                 gpu.devices);
    for (const auto reading : {engines, nvidia.valid() ? nvidia.get() : std::nullopt}) {
        if (!reading) continue;
        gpu.percent = std::max(gpu.percent, *reading);
        gpu.available = true;
    }
    sample.gpu_available = gpu.available;
    sample.gpu_percent = gpu.available ? gpu.percent : 0.0;
    sample.cpu_percent = cpu_busy_percent(first, second);
    if (const auto reader = last_input_reader.load()) sample.idle_seconds = reader().value_or(0);
    return sample;
}

SystemIdleSnapshot sample_system_activity() {
    static const ActivitySources machine = ActivitySources::machine();
    return sample_system_activity(machine);
}

}  // namespace vantorel::system
