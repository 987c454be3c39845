// Removing the temporary files that this program's processes leave behind when they die while
// writing: `.<name>.<pid>.<n>.tmp` (atomic state-file writes), `.library-<pid>-<n>.tmp` (string
// lists), `.vantorel-download-<pid>-<time>-<n>.part` (downloads and staged copies) and the
// `.migration-<pid>-<time>` folders of a migration, each only when the process that named it
// no longer runs; and the download name markers `.<name>.vantorel-download`, only when older
// than the running process. Nothing else is ever touched.
#pragma once

#include <filesystem>
#include <string>

namespace vantorel::library {

// Which of the names above `name` is, for the sweep: true when it is one of them and its
// owner is gone (a marker: older than this process).
bool is_stale_own_temp_name(const std::string& name, const std::filesystem::path& path);

// Sweeps the folder, and with `recursive` every folder below it (links are not followed).
// Answers how many entries were removed.
std::size_t sweep_own_temp_files(const std::filesystem::path& folder, bool recursive);

}  // namespace vantorel::library
