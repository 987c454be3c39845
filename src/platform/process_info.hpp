// Facts about the running process.
#pragma once

#include <expected>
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

}  // namespace vantorel::platform
