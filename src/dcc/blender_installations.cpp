#include "dcc/blender_installations.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/folder_layout.hpp"
#include "dcc/blender_legacy_folders.hpp"
#include "dcc/blender_user_folders.hpp"
#include "dcc/installation_caches.hpp"
#include "dcc/max_installations.hpp"
#include "extensions/uninstall_entries.hpp"
#include "platform/captured_run.hpp"
#include "platform/known_folders.hpp"

namespace vantorel::dcc {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view executable_name = "blender";
// The most of a `--version` answer that is kept; its first line is all that is read.
constexpr std::size_t version_output_keep = 4096;

std::atomic<std::shared_ptr<const BlenderSearchPlaces>> places_override;
std::atomic<std::uint64_t> detections{0};
std::atomic<std::uint64_t> version_probes{0};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool starts_with_digit(std::string_view text) { return !text.empty() && is_ascii_digit(text.front()); }

using base::is_file;

using base::is_folder;

std::string path_text(const fs::path& path) { return base::lossy_utf8(path.native()); }

using base::is_executable_file;

// The greatest name of the version folders inside a folder, in byte order.
std::optional<std::string> greatest_version_folder(const fs::path& folder) {
    std::optional<std::string> greatest;
    for (const auto& entry : sorted_directory_entries(folder)) {
        auto name = version_folder_name(entry);
        if (name && (!greatest || *name > *greatest)) greatest = std::move(name);
    }
    return greatest;
}

// The program as it is run and recorded: through its links while the file reached is still
// named "blender"; a link to a launcher of another name stays as it was found.
fs::path program_through_links(const fs::path& executable) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(executable, ec);
    if (ec) return executable.lexically_normal();
    if (base::path_file_name(resolved) == std::string(executable_name)) return resolved;
    return executable.lexically_normal();
}

// The answer of one build's `--version`, kept by the program's path with its size and
// modification time, so that each installed build is asked once.
struct ProbedVersion {
    std::uintmax_t size = 0;
    fs::file_time_type modified{};
    std::optional<std::string> version;
};

struct VersionProbes {
    std::mutex mutex;
    std::map<std::string, ProbedVersion> by_program;
};

VersionProbes& version_probe_cache() {
    static VersionProbes probes;
    return probes;
}

std::optional<std::string> run_version_probe(const fs::path& program, std::chrono::milliseconds limit) {
    version_probes.fetch_add(1);
    platform::ProcessLaunch launch;
    launch.program = program;
    // No user start-up script or preference runs: only the version is printed.
    launch.arguments = {"--factory-startup", "--version"};
    auto run = platform::run_captured(std::move(launch), version_output_keep, limit);
    if (!run) {
        fmt::print(stderr, "[blender] 无法启动 {} 读取版本：{}\n", path_text(program), run.error().message);
        return std::nullopt;
    }
    if (run->timed_out) {
        fmt::print(stderr, "[blender] {} 在 {} 毫秒内没有答出版本，已跳过。\n", path_text(program), limit.count());
        return std::nullopt;
    }
    auto version = blender_version_from_output(run->out);
    if (!version) fmt::print(stderr, "[blender] {} 没有答出 Blender 版本，已跳过。\n", path_text(program));
    return version;
}

std::optional<std::string> probed_version(const fs::path& program, std::chrono::milliseconds limit) {
    std::error_code ec;
    const auto size = fs::file_size(program, ec);
    if (ec) return std::nullopt;
    const auto modified = fs::last_write_time(program, ec);
    if (ec) return std::nullopt;
    auto& probes = version_probe_cache();
    std::lock_guard lock(probes.mutex);
    const std::string key = path_text(program);
    if (const auto known = probes.by_program.find(key);
        known != probes.by_program.end() && known->second.size == size && known->second.modified == modified)
        return known->second.version;
    auto version = run_version_probe(program, limit);
    probes.by_program.insert_or_assign(key, ProbedVersion{size, modified, version});
    return version;
}

// The version of the program, before its major.minor form: a version folder beside it, else
// one in share/blender beside its bin folder, else its own answer.
std::optional<std::string> version_of_program(const fs::path& program, std::chrono::milliseconds limit) {
    const fs::path folder = program.parent_path();
    if (auto beside = greatest_version_folder(folder)) return beside;
    if (base::path_file_name(folder) == std::string("bin"))
        if (auto shared = greatest_version_folder(folder.parent_path() / "share" / "blender")) return shared;
    return probed_version(program, limit);
}

void add_configuration_entry(BlenderInstallationMap& found, const std::string& name) {
    found.try_emplace("config|" + name, BlenderInstallation{name, "", blender_user_extensions_dir(name)});
}

void scan_root(BlenderInstallationMap& found, const fs::path& root, std::chrono::milliseconds limit) {
    std::vector<fs::path> kept;
    for (const auto& entry : sorted_directory_entries(root)) {
        const std::string lowered = base::ascii_lowercase(
            base::trim_unicode_whitespace(base::lossy_utf8(entry.path().filename().native())));
        if (lowered.find("blender") == std::string::npos) continue;
        const auto executable = entry.path() / executable_name;
        if (is_folder(entry.path()) && is_file(executable)) kept.push_back(executable);
    }
    for (const auto& executable : kept) read_blender_installation(found, executable, limit);
}

// The files named "blender" in the absolute directories of the search path, in its order.
std::vector<fs::path> programs_on_search_path(std::string_view search_path) {
    std::vector<fs::path> programs;
    std::size_t pos = 0;
    while (pos <= search_path.size()) {
        const std::size_t end = std::min(search_path.find(':', pos), search_path.size());
        const std::string_view directory = search_path.substr(pos, end - pos);
        pos = end + 1;
        if (directory.starts_with('/')) programs.push_back(fs::path(std::string(directory)) / executable_name);
    }
    return programs;
}

void read_configuration_folders(BlenderInstallationMap& found) {
    for (const auto& entry : sorted_directory_entries(blender_user_config_dir()))
        if (const auto name = version_folder_name(entry)) add_configuration_entry(found, *name);
}

}  // namespace

BlenderSearchPlaces system_blender_search_places() {
    BlenderSearchPlaces places;
    if (const char* path = std::getenv("PATH")) places.program_search_path = path;
    places.programs = {"/usr/bin/blender", "/usr/local/bin/blender", "/snap/bin/blender"};
    places.unpack_roots = {"/opt", platform::user_programs_dir()};
    return places;
}

void set_blender_search_places(std::optional<BlenderSearchPlaces> places) {
    places_override.store(places ? std::make_shared<const BlenderSearchPlaces>(std::move(*places)) : nullptr);
}

std::optional<std::string> blender_version_from_output(std::string_view output) {
    const std::string_view line = output.substr(0, output.find('\n'));
    constexpr std::string_view prefix = "Blender ";
    if (!line.starts_with(prefix)) return std::nullopt;
    std::string_view rest = line.substr(prefix.size());
    const auto end = std::ranges::find_if(rest, [](char c) { return !is_ascii_digit(c) && c != '.'; });
    rest = rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    // At least a major and a minor number.
    const auto dot = rest.find('.');
    if (!starts_with_digit(rest) || dot == std::string_view::npos || dot + 1 >= rest.size() ||
        !is_ascii_digit(rest[dot + 1]))
        return std::nullopt;
    return std::string(rest);
}

std::uint64_t blender_version_probe_count() { return version_probes.load(); }

void read_blender_installation(BlenderInstallationMap& found, const fs::path& executable,
                               std::chrono::milliseconds version_time_limit) {
    if (!is_executable_file(executable)) return;
    const fs::path program = program_through_links(executable);
    const auto candidate = version_of_program(program, version_time_limit);
    const std::string version = candidate ? extensions::major_minor_version(*candidate) : std::string();
    if (!starts_with_digit(version)) {
        if (candidate) fmt::print(stderr, "[blender] 无法确定 {} 的版本，已跳过。\n", path_text(program));
        return;
    }
    std::string text = path_text(program);
    std::string key = text + "|" + version;
    found.insert_or_assign(std::move(key), BlenderInstallation{version, std::move(text), blender_user_extensions_dir(version)});
}

std::vector<BlenderInstallation> detect_blender_installations(const BlenderSearchPlaces& places) {
    BlenderInstallationMap found;
    const auto limit = places.version_time_limit;
    for (const auto& program : programs_on_search_path(places.program_search_path))
        read_blender_installation(found, program, limit);
    for (const auto& program : places.programs) read_blender_installation(found, program, limit);
    for (const auto& root : places.unpack_roots) scan_root(found, root, limit);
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
    migrate_legacy_bin_version(detected, base::manager_root_directory());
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
    // Options saved while a distribution's Blender was named after its folder ("bin") ask for no
    // version in particular: a version always begins with a digit.
    if (!starts_with_digit(wanted)) return installations.front();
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
