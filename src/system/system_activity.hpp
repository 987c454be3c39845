// The activity sample: how long the user has been away and how busy the processor and the graphics
// adapter are.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "records/system_records.hpp"
#include "system/system_readers.hpp"

namespace vantorel::system {

// Whole seconds since the last keyboard or mouse input of the session; none when unknown. The
// desktop program gives one read from its display; without one the idle time is 0.
using LastInputReader = std::optional<std::uint64_t> (*)();
void set_last_input_reader(LastInputReader reader);

// Where the readings come from; tests point them at fixture trees.
struct ActivitySources {
    std::filesystem::path proc_stat = "/proc/stat";
    std::filesystem::path drm_class = "/sys/class/drm";
    std::chrono::milliseconds cpu_interval{220};

    // <proc>/stat and <sys>/class/drm.
    static ActivitySources under(const SystemRoots& roots) {
        return ActivitySources{roots.proc / "stat", roots.sys / "class" / "drm"};
    }
};

// system_cpu_times: the idle time (idle + iowait) and the total of the first line of /proc/stat
// (the total saturating); none when it cannot be read.
struct CpuTimes {
    std::uint64_t idle = 0;
    std::uint64_t total = 0;
};
std::optional<CpuTimes> system_cpu_times(const std::filesystem::path& proc_stat);

// The busy share between two readings: 100 when either is missing, 0 when no time passed,
// otherwise (total - idle) * 100 / total of the differences, capped at 100.
double cpu_busy_percent(const std::optional<CpuTimes>& first, const std::optional<CpuTimes>& second);

// The highest `gpu_busy_percent` of the cards under the DRM class folder ("card*/device/"),
// clamped to 0..100; not available (and 0) when no card offers a readable value.
struct GpuLoad {
    double percent = 0.0;
    bool available = false;
};
GpuLoad read_gpu_load(const std::filesystem::path& drm_class);

// Two processor readings `cpu_interval` apart, the GPU load and the idle time. Blocks for the
// interval (220 ms by default).
SystemIdleSnapshot sample_system_activity(const ActivitySources& sources);
SystemIdleSnapshot sample_system_activity();

}  // namespace vantorel::system
