// The installed 3ds Max versions, found in two independent ways:
//   - the executable list: one MaxInstallation (version, path of 3dsmax.exe) per version, newest
//     first, used to start 3ds Max and cached process-wide for 300 seconds;
//   - the startup-folder map: for each version the folders from which 3ds Max runs its start-up
//     scripts, where the bridge is deployed; built afresh on every call.
// The two take different sources, orders and depths on purpose; keep their walks apart.
// A version is the four-digit year of a 3ds Max release as text ("2024"). Detection never fails:
// whatever cannot be read is skipped.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/installation_caches.hpp"
#include "records/comfyui_records.hpp"

namespace vantorel::dcc {

// The machine-wide key whose unnamed value names the registered 3ds Max executable.
inline constexpr std::string_view max_app_paths_key =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\3dsmax.exe";

inline constexpr std::string_view no_launchable_max_message = "没有检测到可启动的 3ds Max。";
inline constexpr std::string_view selected_max_unavailable_message = "所选 3ds Max 版本已不可用，请重新选择。";

inline constexpr std::chrono::seconds max_installation_cache_lifetime{300};

// Where 3ds Max is looked for besides the registry store.
struct MaxSearchRoots {
    std::optional<std::filesystem::path> program_files;   // the program folders (ProgramFiles)
    std::optional<std::filesystem::path> local_app_data;  // the per-user local data (LOCALAPPDATA)
    std::vector<std::filesystem::path> fixed_roots;       // folders searched below, in order
};

// ProgramFiles and LOCALAPPDATA from the environment (unset or empty: none); no fixed roots on
// this platform.
MaxSearchRoots max_search_roots();

// The first window of four ASCII digits, scanning the bytes from the left, whose value lies in
// 2000..2100, as text; none when there is no such window.
std::optional<std::string> find_year_in_name(std::string_view name);

// The year of the first of the path's last five components (the file name first, then its
// folders upwards) that has one; components that are not valid UTF-8 are skipped.
std::optional<std::string> max_path_year(const std::filesystem::path& path);

// Records the candidate in `found` when it is an existing file (links followed) named 3dsmax.exe
// (ASCII case ignored) whose path has a year, unless that year has a record already.
void add_max_executable_candidate(std::vector<MaxInstallation>& found, const std::filesystem::path& candidate);

// The executable list from App Paths, the program folders, the uninstall entries that name
// 3ds Max and the fixed roots (two folders deep, links not entered), newest version first.
std::vector<MaxInstallation> scan_max_installations(const MaxSearchRoots& roots);
std::vector<MaxInstallation> scan_max_installations();

// What the cache consults: its clock and its scan (replaced in tests).
struct MaxCacheHooks {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::vector<MaxInstallation>()> scan;
};

// The cached list while refresh is false, it is younger than 300 seconds and every trimmed
// executable in it still names an existing file (an empty list stays valid); otherwise a scan,
// stored with the time it finished. The lock is held across the scan, so concurrent callers wait
// for one scan. A poisoned cache scans and leaves the cache as it is. Answers a copy.
std::vector<MaxInstallation> cached_max_installations(bool refresh);
std::vector<MaxInstallation> cached_max_installations(bool refresh, Guarded<std::optional<MaxInstallationSnapshot>>& cache,
                                                      const MaxCacheHooks& hooks);

// The installation to start. Without a request (or a blank one): the newest cached installation
// whose executable still exists. With one: the trimmed text itself as a candidate, which must be
// an existing 3dsmax.exe with a year and equal the request by existing_path_equals; the detected
// list is not consulted. Fails with one of the two messages above.
std::expected<MaxInstallation, std::string> select_3dsmax_installation(std::optional<std::string_view> requested);
std::expected<MaxInstallation, std::string> select_3dsmax_installation(
    std::optional<std::string_view> requested, const std::function<std::vector<MaxInstallation>()>& cached);

// True when both texts are non-blank, trimmed `a` names an existing file and both trimmed texts
// have the same canonical slash form.
bool existing_path_equals(std::string_view a, std::string_view b);

// Version → the folders of its start-up scripts, in the order found; a folder appears once
// (compared component by component) and no version has an empty list.
using MaxStartupDirs = std::map<std::string, std::vector<std::filesystem::path>>;

// Appends the folder to the version's list unless the list holds the same path.
void add_startup_dir(MaxStartupDirs& dirs, const std::string& version, const std::filesystem::path& folder);

// Adds <parent>/scripts/startup under the executable's year when it is an existing file whose
// path has a year; its file name plays no part.
void add_installation_startup_dir(MaxStartupDirs& dirs, const std::filesystem::path& executable);

// The map from the program folders whose name holds "3ds max", App Paths, the fixed roots (four
// folders deep, links followed, each folder entered once) and the per-user folders.
MaxStartupDirs detect_max_startup_dirs(const MaxSearchRoots& roots);
MaxStartupDirs detect_max_startup_dirs();

}  // namespace vantorel::dcc
