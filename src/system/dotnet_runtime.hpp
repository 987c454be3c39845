// Whether a .NET desktop runtime of at least a given major version is installed, told by the
// names in the runtime folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "records/system_records.hpp"

namespace vantorel::system {

inline constexpr std::uint32_t default_required_dotnet_major = 10;

// The folders looked in, in order: /usr/share/dotnet/shared/Microsoft.WindowsDesktop.App, then
// /usr/lib/dotnet/shared/Microsoft.WindowsDesktop.App (fixed, never taken from the environment).
std::vector<std::filesystem::path> dotnet_desktop_runtime_folders();

// The folders as the command's sources (tests point the command elsewhere).
struct DotnetRuntimeFolders {
    std::vector<std::filesystem::path> folders;
};

// The major version of a runtime folder's name: the part before the first "." (the whole name
// without one) as an unsigned 32-bit decimal number with an optional leading "+"; 0 otherwise.
std::uint32_t dotnet_major_of(std::string_view name);

// Every entry of the folders (files too; folders that cannot be listed and entries that cannot be
// read are passed over) whose major is at least the required one (10 when none) competes; the
// greatest name compared byte by byte wins, an equal later name keeping the earlier. The choice is
// by text, so "9.0.1" wins over "10.0.0".
DotnetDesktopRuntimeStatus check_dotnet_desktop_runtime(std::optional<std::uint32_t> required_major,
                                                        const std::vector<std::filesystem::path>& folders);
DotnetDesktopRuntimeStatus check_dotnet_desktop_runtime(std::optional<std::uint32_t> required_major);

}  // namespace vantorel::system
