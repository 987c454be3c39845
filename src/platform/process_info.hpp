// Facts about the running process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

namespace vantorel::platform {

// Elevated means running with the effective user id 0.
bool is_elevated();

// The program's own executable: /proc/self/exe resolved, or the system's error text.
std::expected<std::filesystem::path, std::string> own_executable_path();

// The process's arguments as the kernel holds them (raw bytes), the program path first.
std::vector<std::string> process_arguments();

// When the process started, in clock ticks since boot (field 22 of /proc/<pid>/stat); none for
// a process that is not there. With the pid it names one process even after the pid is reused.
std::optional<std::uint64_t> process_start_ticks(long pid);
// This process's start ticks (read once).
std::uint64_t own_process_start_ticks();
// True when the process `pid` runs and started at `start_ticks` (0: any start counts).
bool process_is_alive(long pid, std::uint64_t start_ticks);
// When this process started, by the wall clock.
std::chrono::system_clock::time_point own_process_start_time();

}  // namespace vantorel::platform
