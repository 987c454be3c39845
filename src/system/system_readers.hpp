// The Linux readers behind the system snapshots: the proc and sys trees stand in for the Windows
// calls (GetSystemTimes, GlobalMemoryStatusEx, the sensor and adapter queries). Every reader takes
// the roots it reads under, so tests point them at fixture trees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantorel::system {

struct SystemRoots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
};

// A small proc or sys file read whole; none when it cannot be opened or read.
std::optional<std::string> read_system_file(const std::filesystem::path& file);

// Physical memory: `MemTotal` and `MemAvailable` of <proc>/meminfo (kB, times 1024). Used is total
// minus available, 0 when available exceeds total; both 0 when either line cannot be read.
struct MemoryUsage {
    std::uint64_t used_bytes = 0;
    std::uint64_t total_bytes = 0;
};
MemoryUsage physical_memory_usage(const SystemRoots& roots);
MemoryUsage physical_memory_usage();

}  // namespace vantorel::system
