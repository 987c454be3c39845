// The activity sample: how long the user has been away and how busy the processor and the graphics
// adapter are.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string>

#include <sys/types.h>

#include "platform/captured_run.hpp"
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
    // The process tree whose DRM clients are counted, and whose processes count (the user's own).
    std::filesystem::path proc = "/proc";
    std::optional<uid_t> owner;  // none: this process's real user
    std::optional<std::filesystem::path> nvidia_smi;  // none: not installed
    std::chrono::milliseconds time_limit = platform::external_program_time_limit;

    // <proc>/stat, <sys>/class/drm and <proc>; no nvidia-smi.
    static ActivitySources under(const SystemRoots& roots) {
        ActivitySources sources;
        sources.proc_stat = roots.proc / "stat";
        sources.drm_class = roots.sys / "class" / "drm";
        sources.proc = roots.proc;
        return sources;
    }
    // This machine's: /proc, /sys and nvidia-smi when it is found on PATH.
    static ActivitySources machine();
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
// clamped to 0..100; not available (and 0) when no card offers a readable value. `devices` holds
// the PCI names (the last name of the canonical "device" link) of the cards that answered.
struct GpuLoad {
    double percent = 0.0;
    bool available = false;
    std::set<std::string> devices;
};
GpuLoad read_gpu_load(const std::filesystem::path& drm_class);

// The highest `utilization.gpu` that nvidia-smi reports over its adapters
// (--query-gpu=utilization.gpu --format=csv,noheader,nounits), clamped to 0..100; none when the
// tool fails, runs past the limit or prints no number.
std::optional<double> read_nvidia_gpu_load(const std::filesystem::path& nvidia_smi, std::chrono::milliseconds time_limit);

// The busy time of every GPU engine of every DRM client open in the owner's processes, from
// <proc>/<pid>/fdinfo/<fd> of the descriptors that lead into /dev/dri/: per device (`drm-pdev`)
// and client (`drm-client-id`, each client once however many descriptors share it), the
// `drm-engine-<name>` nanoseconds and the `drm-engine-capacity-<name>` engine count (1 when not
// given). Processes of other users are passed over.
struct DrmClientEngine {
    std::uint64_t busy_ns = 0;
    std::uint64_t capacity = 1;
};
struct DrmEngineCounters {
    // (pdev, client id, engine) → counter
    std::map<std::tuple<std::string, std::string, std::string>, DrmClientEngine> engines;
};
DrmEngineCounters read_drm_engine_counters(const std::filesystem::path& proc, uid_t owner);

// The highest engine utilisation between two readings `elapsed_ns` apart: per device and engine,
// the busy time that the clients of both readings added, over the elapsed time times the engine
// count, clamped to 0..100. Devices in `skip` (read otherwise) are left out; none when no client
// of another device is in both readings.
std::optional<double> drm_engine_busy_percent(const DrmEngineCounters& first, const DrmEngineCounters& second,
                                              std::uint64_t elapsed_ns, const std::set<std::string>& skip);

// Two processor readings `cpu_interval` apart, the GPU load and the idle time. Blocks for the
// interval (220 ms by default). The GPU load is the highest of the amdgpu cards, nvidia-smi's
// adapters (asked while the interval runs) and the DRM engine counters of the other devices taken
// at both ends of the interval; not measured when none of them answers.
SystemIdleSnapshot sample_system_activity(const ActivitySources& sources);
SystemIdleSnapshot sample_system_activity();

}  // namespace vantorel::system
