#include "dcc/blender_installations.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "dcc/blender_user_folders.hpp"
#include "dcc/installation_caches.hpp"
#include "dcc/max_installations.hpp"
#include "extensions/uninstall_registry.hpp"
#include "platform/known_folders.hpp"

namespace vantorel::dcc {

namespace {

constexpr std::string_view executable_name = "blender";

std::atomic<std::shared_ptr<const BlenderSearchPlaces>> places_override;
std::atomic<std::uint64_t> detections{0};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool starts_with_digit(std::string_view text) { return !text.empty() && is_ascii_digit(text.front()); }

using base::is_file;

using base::is_folder;

std::string path_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

// An environment folder as the detection reads it: set, not empty and valid UTF-8.
std::optional<std::string> environment_folder(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !base::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The greatest name of the version folders inside a folder, in byte order.
std::optional<std::string> greatest_version_folder(const std::filesystem::path& folder) {
    std::optional<std::string> greatest;
    for (const auto& entry : sorted_directory_entries(folder)) {
        auto name = version_folder_name(entry);
        if (name && (!greatest || *name > *greatest)) greatest = std::move(name);
    }
    return greatest;
}

// From the first digit on, the longest run of digits and dots with the dots at both ends removed;
// the text unchanged when it holds no digit.
std::string digits_and_dots(std::string_view text) {
    const auto first = std::ranges::find_if(text, is_ascii_digit);
    if (first == text.end()) return std::string(text);
    std::string_view run = text.substr(static_cast<std::size_t>(first - text.begin()));
    const auto end = std::ranges::find_if(run, [](char c) { return !is_ascii_digit(c) && c != '.'; });
    run = run.substr(0, static_cast<std::size_t>(end - run.begin()));
    while (!run.empty() && run.front() == '.') run.remove_prefix(1);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    return std::string(run);
}

// The version text of the executable in `folder`, before its major.minor form.
std::string version_candidate(const std::filesystem::path& folder) {
    const auto folder_name = base::path_file_name(folder);
    std::string candidate = !folder_name ? std::string()
                            : base::is_valid_utf8(*folder_name) ? *folder_name
                                                                : std::string("未知版本");
    constexpr std::string_view prefix = "Blender ";
    while (candidate.starts_with(prefix)) candidate.erase(0, prefix.size());

    if (!starts_with_digit(candidate)) {
        // A build keeps its data in a folder named after its version beside the program; a
        // distribution keeps it in share/blender beside the bin folder.
        auto version_folder = greatest_version_folder(folder);
        if (!version_folder && folder_name == "bin")
            version_folder = greatest_version_folder(folder.parent_path() / "share" / "blender");
        if (version_folder) candidate = std::move(*version_folder);
    }
    if (!starts_with_digit(candidate)) candidate = digits_and_dots(candidate);
    return candidate;
}

void add_configuration_entry(BlenderInstallationMap& found, const std::string& name) {
    found.try_emplace("config|" + name, BlenderInstallation{name, "", blender_user_extensions_dir(name)});
}

// The folders whose top level is searched for Blender folders, in order.
std::vector<std::filesystem::path> search_roots(const BlenderSearchPlaces& places) {
    std::vector<std::filesystem::path> roots;
    for (const auto* program_files : {&places.program_files, &places.program_files_x86})
        if (*program_files) roots.push_back(std::filesystem::path(**program_files) / "Blender Foundation");
    if (places.local_app_data) roots.push_back(std::filesystem::path(*places.local_app_data) / "Programs");
    for (auto& mount_point : fixed_drive_mount_points(places.drive_tables)) roots.push_back(std::move(mount_point));
    roots.insert(roots.end(), places.unpack_roots.begin(), places.unpack_roots.end());
    return roots;
}

bool is_skipped_root_entry(std::string_view lowered) {
    return lowered == "windows" || lowered == "$recycle.bin" || lowered == "system volume information";
}

void scan_root(BlenderInstallationMap& found, const std::filesystem::path& root) {
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : sorted_directory_entries(root)) {
        const std::string lowered = base::ascii_lowercase(
            base::trim_unicode_whitespace(base::lossy_utf8(entry.path().filename().native())));
        if (is_skipped_root_entry(lowered) || lowered.find("blender") == std::string::npos) continue;
        const auto executable = entry.path() / executable_name;
        if (is_folder(entry.path()) && is_file(executable)) kept.push_back(executable);
    }
    for (const auto& executable : kept) read_blender_installation(found, executable);
}

// An install location or display icon as a path: trimmed, unquoted, without an icon index.
std::string installed_program_path(std::string_view value) {
    std::string_view text = base::trim_unicode_whitespace(value);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (const auto comma = text.rfind(','); comma != std::string_view::npos) {
        const std::string_view index = text.substr(comma + 1);
        if (!index.empty() && std::ranges::all_of(index, is_ascii_digit)) {
            text = text.substr(0, comma);
            while (!text.empty() && text.back() == '"') text.remove_suffix(1);
        }
    }
    return std::string(text);
}

// Records the executable that an installed program's value names; false when it names none.
bool read_installed_program_value(BlenderInstallationMap& found, std::string_view value) {
    const std::string text = installed_program_path(value);
    if (text.empty()) return false;
    const std::filesystem::path path(text);
    if (is_file(path)) {
        const auto name = base::path_file_name(path);
        if (!name || !platform::equals_ignore_ascii_case(*name, executable_name)) return false;
        read_blender_installation(found, path);
        return true;
    }
    if (is_folder(path) && is_file(path / executable_name)) {
        read_blender_installation(found, path / executable_name);
        return true;
    }
    return false;
}

void read_installed_programs(BlenderInstallationMap& found, const BlenderSearchPlaces& places) {
    if (!places.installed_programs) return;
    for (const auto& entry : places.installed_programs()) {
        if (base::ascii_lowercase(entry.display_name).find("blender") == std::string::npos) continue;
        if (!read_installed_program_value(found, entry.install_location))
            read_installed_program_value(found, entry.display_icon);
    }
}

// The first executable file named "blender" in the absolute directories of the search path.
std::optional<std::filesystem::path> program_on_search_path(std::string_view search_path) {
    std::size_t pos = 0;
    while (pos <= search_path.size()) {
        const std::size_t end = std::min(search_path.find(':', pos), search_path.size());
        const std::string_view directory = search_path.substr(pos, end - pos);
        pos = end + 1;
        if (!directory.starts_with('/')) continue;
        const auto candidate = std::filesystem::path(std::string(directory)) / executable_name;
        if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

void read_configuration_folders(BlenderInstallationMap& found) {
    for (const auto& entry : sorted_directory_entries(blender_user_config_dir()))
        if (const auto name = version_folder_name(entry)) add_configuration_entry(found, *name);
}

}  // namespace

BlenderSearchPlaces system_blender_search_places() {
    BlenderSearchPlaces places;
    places.program_files = environment_folder("ProgramFiles");
    places.program_files_x86 = environment_folder("ProgramFiles(x86)");
    places.local_app_data = environment_folder("LOCALAPPDATA");
    places.unpack_roots = {"/opt", platform::user_programs_dir()};
    if (const char* path = std::getenv("PATH")) places.program_search_path = path;
    places.installed_programs = extensions::list_uninstall_registry_entries;
    return places;
}

void set_blender_search_places(std::optional<BlenderSearchPlaces> places) {
    places_override.store(places ? std::make_shared<const BlenderSearchPlaces>(std::move(*places)) : nullptr);
}

void read_blender_installation(BlenderInstallationMap& found, const std::filesystem::path& executable) {
    if (!is_file(executable)) return;
    const std::string version = extensions::major_minor_version(version_candidate(executable.parent_path()));
    std::string text = path_text(executable);
    std::string key = text + "|" + version;
    found.insert_or_assign(std::move(key), BlenderInstallation{version, std::move(text), blender_user_extensions_dir(version)});
}

std::vector<BlenderInstallation> detect_blender_installations(const BlenderSearchPlaces& places) {
    BlenderInstallationMap found;
    for (const auto& root : search_roots(places)) scan_root(found, root);
    read_installed_programs(found, places);
    if (const auto program = program_on_search_path(places.program_search_path))
        read_blender_installation(found, *program);
    read_configuration_folders(found);

    std::vector<BlenderInstallation> installations;
    installations.reserve(found.size());
    for (auto& [key, installation] : found) installations.push_back(std::move(installation));
    std::ranges::stable_sort(installations, std::ranges::greater{}, &BlenderInstallation::version);
    const auto repeated = std::ranges::unique(installations, {}, &BlenderInstallation::version);
    installations.erase(repeated.begin(), repeated.end());
    return installations;
}

std::vector<BlenderInstallation> detect_blender_installations() {
    detections.fetch_add(1);
    if (const auto places = places_override.load()) return detect_blender_installations(*places);
    return detect_blender_installations(system_blender_search_places());
}

std::uint64_t blender_detection_count() { return detections.load(); }

namespace {

bool cached_executables_still_exist(const std::vector<BlenderInstallation>& installations) {
    for (const auto& installation : installations) {
        const std::string_view executable = base::trim_unicode_whitespace(installation.executable);
        if (!executable.empty() && !is_file(std::string(executable))) return false;
    }
    return true;
}

}  // namespace

std::vector<BlenderInstallation> cached_blender_installations(bool force_refresh) {
    return cached_blender_installations_at(force_refresh, [] { return std::chrono::steady_clock::now(); });
}

std::vector<BlenderInstallation> cached_blender_installations_at(bool force_refresh, const MonotonicClock& now) {
    auto cache = blender_installation_cache().lock();
    if (!cache) return detect_blender_installations();
    auto& state = **cache;
    const bool stale =
        force_refresh || !state.installations ||
        std::chrono::duration_cast<std::chrono::seconds>(now() - state.detected_at).count() > 59 ||
        !cached_executables_still_exist(*state.installations);
    if (!stale) return *state.installations;
    auto detected = detect_blender_installations();
    state.installations = detected;
    state.detected_at = now();
    return detected;
}

std::expected<BlenderInstallation, std::string> select_blender_for_render(std::string_view requested_version) {
    auto installations = cached_blender_installations(false);
    std::erase_if(installations, [](const BlenderInstallation& installation) {
        return !is_file(std::filesystem::path(installation.executable));
    });
    if (installations.empty()) return std::unexpected("未检测到可用于渲染的 Blender。请先在设置中检测 Blender。");
    const std::string_view wanted = base::trim_unicode_whitespace(requested_version);
    if (wanted.empty()) return installations.front();
    const auto match = std::ranges::find(installations, wanted, &BlenderInstallation::version);
    if (match == installations.end()) return std::unexpected("所选 Blender 版本不可用于渲染");
    return *match;
}

std::expected<BlenderInstallation, std::string> launchable_blender(std::optional<std::string_view> requested_executable) {
    const auto installations = cached_blender_installations(false);
    if (requested_executable && !base::trim_unicode_whitespace(*requested_executable).empty()) {
        const auto match = std::ranges::find_if(installations, [&](const BlenderInstallation& installation) {
            return existing_path_equals(installation.executable, *requested_executable);
        });
        if (match == installations.end()) return std::unexpected("所选 Blender 版本已不可用，请重新选择。");
        return *match;
    }
    const auto first = std::ranges::find_if(installations, [](const BlenderInstallation& installation) {
        const std::string_view executable = base::trim_unicode_whitespace(installation.executable);
        return !executable.empty() && is_file(std::string(executable));
    });
    if (first == installations.end()) return std::unexpected("没有检测到可启动的 Blender，请先在设置中检测 Blender。");
    return *first;
}

}  // namespace vantorel::dcc
