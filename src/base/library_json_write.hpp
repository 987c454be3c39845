// The process-wide counter that names the Blender asset library's temporary files, job folders
// and reorganisation ids, and the atomic write of its JSON files (job files, the asset index,
// the reorganisation history and the library's own lists).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vantorel::base {

// One atomic counter for the whole process, advanced by one for each name it gives; combined
// with the process id or the current second the names never repeat within a process.
class LibraryTempCounter {
public:
    // The next value; the first one a process hands out is 0.
    static std::uint64_t next();
};

// `<folder>/.library-<pid>-<n>.tmp`, n the next value of LibraryTempCounter.
std::filesystem::path library_temp_path(const std::filesystem::path& folder);

// Writes the compact JSON text to `.library-<pid>-<n>.tmp` beside the target (its folder created
// with missing parents), flushes and closes it and moves it over the target. On failure the
// temporary file is removed and the system's error text answered; a target without a parent
// folder gives "保存位置无效。". `before_rename` is a test seam (see AtomicWriteOptions).
std::expected<void, std::string> write_library_json_atomically(
    const std::filesystem::path& target, std::string_view compact_json,
    const std::function<bool(const std::filesystem::path& temp)>& before_rename = {});

}  // namespace vantorel::base
