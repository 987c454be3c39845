// Removing the temporary files that this program's processes leave behind when they die while
// writing: `.<name>.<pid>.<n>.tmp` (atomic state-file writes), `.library-<pid>-<n>.tmp` (string
// lists), `.vantorel-download-<pid>-<time>-<n>.part` (downloads and staged copies),
// `.<name>-<pid>-<time>-<n>.part` (material asset staging folders) and the
// `.migration-<pid>-<time>` folders of a migration, each only when the process that named it
// no longer runs; and the name markers `.<name>.vantorel-download` and `.<name>.vantorel-reserve`,
// only when older than the running process. Nothing else is ever touched.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace vantorel::library {

// Which of the names above `name` is, for the sweep: true when it is one of them and its
// owner is gone (a marker: older than this process).
// `started` is when the sweeping process started (markers older than that are stale).
bool is_stale_own_temp_name(const std::string& name, const std::filesystem::path& path,
                            std::chrono::system_clock::time_point started);

// Sweeps the folder, and with `recursive` every folder below it (links are not followed).
// Answers how many entries were removed. `started` is this process's start unless given (a
// test that plays a later process gives a later one).
std::size_t sweep_own_temp_files(const std::filesystem::path& folder, bool recursive);
std::size_t sweep_own_temp_files(const std::filesystem::path& folder, bool recursive,
                                 std::chrono::system_clock::time_point started);

}  // namespace vantorel::library
