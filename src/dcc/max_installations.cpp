#include "dcc/max_installations.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/visited_folders.hpp"
#include "extensions/uninstall_registry.hpp"
#include "platform/path_components.hpp"
#include "platform/registry_store.hpp"

namespace vantorel::dcc {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view max_executable_name = "3dsmax.exe";

std::optional<fs::path> environment_folder(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
}

using base::is_file;

using base::is_folder;

bool is_max_executable_name(const fs::path& path) {
    const auto name = base::path_file_name(path);
    return name && platform::equals_ignore_ascii_case(*name, max_executable_name);
}

// The folder's entries sorted by name (byte order), so results do not depend on the file system;
// empty when it cannot be listed. An entry that cannot be read ends the listing there.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().native(); });
    return entries;
}

std::string entry_name(const fs::directory_entry& entry) {
    return base::lossy_utf8(entry.path().filename().native());
}

bool entry_is_folder(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_directory(ec);
}

bool entry_is_folder_not_link(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.symlink_status(ec).type() == fs::file_type::directory;
}

std::optional<std::string> app_paths_executable() {
    return platform::read_registry_string(platform::RegistryRoot::LocalMachine, max_app_paths_key, "");
}

// Trim, strip double quotes at both ends, keep the text before the first comma, then trim and
// strip quotes again: `"D:\Max\2023\3dsmax.exe",0` gives D:\Max\2023\3dsmax.exe.
std::string clean_uninstall_path(std::string_view value) {
    const auto strip = [](std::string_view text) {
        text = base::trim_unicode_whitespace(text);
        while (!text.empty() && text.front() == '"') text.remove_prefix(1);
        while (!text.empty() && text.back() == '"') text.remove_suffix(1);
        return text;
    };
    std::string_view text = strip(value);
    text = text.substr(0, text.find(','));
    return std::string(strip(text));
}

void add_uninstall_candidate(std::vector<MaxInstallation>& found, std::string_view value) {
    const std::string cleaned = clean_uninstall_path(value);
    if (cleaned.empty()) return;
    const fs::path path(cleaned);
    add_max_executable_candidate(found, is_folder(path) ? path / max_executable_name : path);
}

bool names_3ds_max(const UninstallRegistryEntry& entry) {
    return base::ascii_lowercase(entry.display_name).find("3ds max") != std::string::npos;
}

struct PendingFolder {
    fs::path folder;
    int depth = 0;
};

// A fixed root walked depth-first, two folders deep, without entering links.
void scan_fixed_root(std::vector<MaxInstallation>& found, const fs::path& root) {
    std::vector<PendingFolder> stack{{root, 0}};
    while (!stack.empty()) {
        const PendingFolder current = std::move(stack.back());
        stack.pop_back();
        add_max_executable_candidate(found, current.folder / max_executable_name);
        if (current.depth >= 2) continue;
        for (const auto& entry : sorted_entries(current.folder)) {
            if (entry_is_folder_not_link(entry)) stack.push_back({entry.path(), current.depth + 1});
        }
    }
}

// A fixed root walked depth-first, four folders deep, links followed and each folder entered once.
void walk_fixed_root_for_startup_dirs(MaxStartupDirs& dirs, const fs::path& root) {
    base::VisitedFolders visited;
    std::vector<PendingFolder> stack{{root, 0}};
    while (!stack.empty()) {
        const PendingFolder current = std::move(stack.back());
        stack.pop_back();
        if (!visited.enter(current.folder)) continue;
        for (const auto& entry : sorted_entries(current.folder)) {
            if (is_file(entry.path()) && is_max_executable_name(entry.path())) {
                add_installation_startup_dir(dirs, entry.path());
            } else if (current.depth <= 3 && entry_is_folder(entry)) {
                stack.push_back({entry.path(), current.depth + 1});
            }
        }
    }
}

bool is_language_folder_name(std::string_view name) {
    return name.size() == 3 && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

void add_per_user_startup_dirs(MaxStartupDirs& dirs, const fs::path& local_app_data) {
    std::vector<std::string> installed;
    for (const auto& [version, folders] : dirs) installed.push_back(version);
    for (const auto& entry : sorted_entries(local_app_data / "Autodesk" / "3dsMax")) {
        if (!entry_is_folder(entry)) continue;
        const auto year = find_year_in_name(entry_name(entry));
        if (!year) continue;
        if (!installed.empty() && std::ranges::find(installed, *year) == installed.end()) continue;
        const auto entries = sorted_entries(entry.path());
        const auto language = std::ranges::find_if(
            entries, [](const fs::directory_entry& e) { return is_language_folder_name(entry_name(e)); });
        if (language != entries.end()) {
            add_startup_dir(dirs, *year, language->path() / "scripts" / "startup");
        } else {
            add_startup_dir(dirs, *year, entry.path() / "CHS" / "scripts" / "startup");
            add_startup_dir(dirs, *year, entry.path() / "ENU" / "scripts" / "startup");
        }
    }
}

}  // namespace

MaxSearchRoots max_search_roots() {
    return MaxSearchRoots{environment_folder("ProgramFiles"), environment_folder("LOCALAPPDATA"), {}};
}

std::optional<std::string> find_year_in_name(std::string_view name) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i + 4 <= name.size(); ++i) {
        const std::string_view window = name.substr(i, 4);
        if (!std::ranges::all_of(window, digit)) continue;
        const int value = (window[0] - '0') * 1000 + (window[1] - '0') * 100 + (window[2] - '0') * 10 + (window[3] - '0');
        if (value >= 2000 && value <= 2100) return std::string(window);
    }
    return std::nullopt;
}

std::optional<std::string> max_path_year(const fs::path& path) {
    const auto components = platform::path_components(path.native());
    const std::size_t examined = std::min<std::size_t>(components.size(), 5);
    for (std::size_t i = 0; i < examined; ++i) {
        const std::string_view name = components[components.size() - 1 - i].text;
        if (!base::is_valid_utf8(name)) continue;
        if (auto year = find_year_in_name(name)) return year;
    }
    return std::nullopt;
}

void add_max_executable_candidate(std::vector<MaxInstallation>& found, const fs::path& candidate) {
    if (!is_file(candidate) || !is_max_executable_name(candidate)) return;
    auto year = max_path_year(candidate);
    if (!year) return;
    if (std::ranges::any_of(found, [&](const MaxInstallation& m) { return m.version == *year; })) return;
    found.push_back(MaxInstallation{std::move(*year), base::lossy_utf8(candidate.native())});
}

std::vector<MaxInstallation> scan_max_installations(const MaxSearchRoots& roots) {
    std::vector<MaxInstallation> found;
    if (const auto registered = app_paths_executable()) add_max_executable_candidate(found, fs::path(*registered));
    if (roots.program_files) {
        for (const auto& entry : sorted_entries(*roots.program_files / "Autodesk")) {
            if (entry_is_folder(entry)) add_max_executable_candidate(found, entry.path() / max_executable_name);
        }
    }
    for (const auto& entry : extensions::list_uninstall_registry_entries()) {
        if (!names_3ds_max(entry)) continue;
        add_uninstall_candidate(found, entry.install_location);
        add_uninstall_candidate(found, entry.display_icon);
    }
    for (const auto& root : roots.fixed_roots) {
        if (is_folder(root)) scan_fixed_root(found, root);
    }
    std::ranges::sort(found, std::ranges::greater{}, &MaxInstallation::version);
    return found;
}

std::vector<MaxInstallation> scan_max_installations() { return scan_max_installations(max_search_roots()); }

std::vector<MaxInstallation> cached_max_installations(bool refresh, Guarded<std::optional<MaxInstallationSnapshot>>& cache,
                                                      const MaxCacheHooks& hooks) {
    auto held = cache.lock();
    if (!held) return hooks.scan();
    auto& snapshot = **held;
    if (!refresh && snapshot && hooks.now() - snapshot->detected_at < max_installation_cache_lifetime &&
        std::ranges::all_of(snapshot->installations, [](const MaxInstallation& m) {
            return is_file(fs::path(std::string(base::trim_unicode_whitespace(m.executable))));
        })) {
        return snapshot->installations;
    }
    auto scanned = hooks.scan();
    snapshot = MaxInstallationSnapshot{scanned, hooks.now()};
    return scanned;
}

std::vector<MaxInstallation> cached_max_installations(bool refresh) {
    static const MaxCacheHooks hooks{[] { return std::chrono::steady_clock::now(); },
                                     [] { return scan_max_installations(); }};
    return cached_max_installations(refresh, max_installation_cache(), hooks);
}

std::expected<MaxInstallation, std::string> select_3dsmax_installation(
    std::optional<std::string_view> requested, const std::function<std::vector<MaxInstallation>()>& cached) {
    const std::string_view wanted = requested ? base::trim_unicode_whitespace(*requested) : std::string_view();
    if (wanted.empty()) {
        for (auto& installation : cached()) {
            if (is_file(fs::path(std::string(base::trim_unicode_whitespace(installation.executable)))))
                return std::move(installation);
        }
        return std::unexpected(std::string(no_launchable_max_message));
    }
    std::vector<MaxInstallation> offered;
    add_max_executable_candidate(offered, fs::path(std::string(wanted)));
    if (offered.empty() || !existing_path_equals(offered.front().executable, wanted))
        return std::unexpected(std::string(selected_max_unavailable_message));
    return MaxInstallation{std::move(offered.front().version), std::string(wanted)};
}

std::expected<MaxInstallation, std::string> select_3dsmax_installation(std::optional<std::string_view> requested) {
    return select_3dsmax_installation(requested, [] { return cached_max_installations(false); });
}

bool existing_path_equals(std::string_view a, std::string_view b) {
    const fs::path first(std::string(base::trim_unicode_whitespace(a)));
    const fs::path second(std::string(base::trim_unicode_whitespace(b)));
    if (first.empty() || second.empty() || !is_file(first)) return false;
    return base::canonical_slash_path(first) == base::canonical_slash_path(second);
}

void add_startup_dir(MaxStartupDirs& dirs, const std::string& version, const fs::path& folder) {
    auto& folders = dirs[version];
    const auto components = base::path_component_texts(folder);
    const bool known = std::ranges::any_of(
        folders, [&](const fs::path& existing) { return base::path_component_texts(existing) == components; });
    if (!known) folders.push_back(folder);
}

void add_installation_startup_dir(MaxStartupDirs& dirs, const fs::path& executable) {
    if (!is_file(executable) || !executable.has_relative_path()) return;
    const auto year = max_path_year(executable);
    if (!year) return;
    add_startup_dir(dirs, *year, executable.parent_path() / "scripts" / "startup");
}

MaxStartupDirs detect_max_startup_dirs(const MaxSearchRoots& roots) {
    MaxStartupDirs dirs;
    if (roots.program_files) {
        for (const auto& entry : sorted_entries(*roots.program_files / "Autodesk")) {
            if (entry_is_folder(entry) && base::ascii_lowercase(entry_name(entry)).find("3ds max") != std::string::npos)
                add_installation_startup_dir(dirs, entry.path() / max_executable_name);
        }
    }
    if (const auto registered = app_paths_executable()) add_installation_startup_dir(dirs, fs::path(*registered));
    for (const auto& root : roots.fixed_roots) {
        if (is_folder(root)) walk_fixed_root_for_startup_dirs(dirs, root);
    }
    if (roots.local_app_data) add_per_user_startup_dirs(dirs, *roots.local_app_data);
    return dirs;
}

MaxStartupDirs detect_max_startup_dirs() { return detect_max_startup_dirs(max_search_roots()); }

}  // namespace vantorel::dcc
