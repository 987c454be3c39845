#include "comfyui/python_locations.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "comfyui/file_checks.hpp"
#include "comfyui/path_keys.hpp"
#include "platform/asset_scope.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

namespace fs = std::filesystem;

namespace {

template <std::size_t N>
std::optional<fs::path> first_kept(const std::vector<fs::path>& folders, const std::array<const char*, N>& relatives,
                                   std::unordered_set<std::string>& seen) {
    for (const auto& folder : folders)
        for (const char* relative : relatives)
            if (auto kept = keep_first_existing_file(seen, folder / relative)) {
#if !defined(_WIN32)
                if (!is_runnable_program(*kept)) continue;
#endif
                return kept;
            }
    return std::nullopt;
}

}  // namespace

bool is_runnable_program(const fs::path& path) {
    if (!regular_file_at(path) || ::access(path.c_str(), X_OK) != 0) return false;
    // What the kernel starts: an ELF image or a script with its interpreter line. A Windows
    // program ("MZ") with the executable bit set is not one.
    char head[4] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    const auto got = in.gcount();
    if (got >= 2 && head[0] == '#' && head[1] == '!') return true;
    return got == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

std::optional<fs::path> keep_first_existing_file(std::unordered_set<std::string>& seen, const fs::path& candidate) {
    if (!seen.insert(path_compare_key(candidate)).second) return std::nullopt;
    if (!regular_file_at(candidate)) return std::nullopt;
    return candidate;
}

std::optional<fs::path> collect_venv_python_candidates(const std::vector<fs::path>& folders,
                                                       std::unordered_set<std::string>& seen) {
#if defined(_WIN32)
    static constexpr std::array relatives{".venv/Scripts/python.exe", "venv/Scripts/python.exe", ".venv/bin/python",
                                          "venv/bin/python"};
#else
    static constexpr std::array relatives{".venv/bin/python", ".venv/bin/python3", "venv/bin/python",
                                          "venv/bin/python3"};
#endif
    return first_kept(folders, relatives, seen);
}

std::optional<fs::path> collect_portable_python_candidates(const std::vector<fs::path>& folders,
                                                           std::unordered_set<std::string>& seen) {
#if defined(_WIN32)
    static constexpr std::array relatives{"python_embeded/python.exe", "python_embedded/python.exe"};
#else
    static constexpr std::array relatives{"python_embeded/bin/python3", "python_embedded/bin/python3"};
#endif
    return first_kept(folders, relatives, seen);
}

std::optional<fs::path> find_windows_portable_python(const std::vector<fs::path>& folders) {
    for (const auto& folder : folders)
        for (const char* relative : {"python_embeded/python.exe", "python_embedded/python.exe"})
            if (regular_file_at(folder / relative)) return folder / relative;
    return std::nullopt;
}

namespace {

// The folder holding the installation's Python, one more step up when that is Scripts or bin.
std::optional<fs::path> python_environment_folder(const ComfyUiInstallation& installation) {
    if (!installation.python_executable) return std::nullopt;
    fs::path environment = fs::path(*installation.python_executable).parent_path();
    if (environment.empty()) return std::nullopt;
    const std::string folder_name = environment.filename().string();
    if (platform::equals_ignore_ascii_case(folder_name, "Scripts") || platform::equals_ignore_ascii_case(folder_name, "bin")) {
        environment = environment.parent_path();
        if (environment.empty()) return std::nullopt;
    }
    return environment;
}

}  // namespace

std::optional<fs::path> find_python_site_packages(const ComfyUiInstallation& installation) {
    const auto environment = python_environment_folder(installation);
    if (!environment) return std::nullopt;
    for (const char* lib : {"Lib", "lib"})
        if (const fs::path site = *environment / lib / "site-packages"; folder_at(site)) return site;
    // A virtual environment on Linux keeps it under the interpreter's version: lib/python3.X.
    if (auto versioned = versioned_python_site_packages(installation); !versioned.empty()) return versioned.back();
    return std::nullopt;
}

std::vector<fs::path> versioned_python_site_packages(const ComfyUiInstallation& installation) {
    const auto environment = python_environment_folder(installation);
    if (!environment) return {};
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(*environment / "lib", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with("python") && folder_at(it->path() / "site-packages"))
            folders.push_back(it->path() / "site-packages");
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

std::vector<fs::path> official_template_workflow_paths(const fs::path& base_folder,
                                                       const std::vector<std::string>& python_folder_names,
                                                       std::string_view file_name) {
    std::vector<fs::path> paths;
    paths.reserve(python_folder_names.size());
    for (const auto& name : python_folder_names)
        paths.push_back(base_folder / name / "Lib" / "site-packages" / "comfyui_workflow_templates_json" / "templates" /
                        fs::path(file_name));
    return paths;
}

std::optional<fs::path> find_template_cover_image(const ComfyUiInstallation& installation,
                                                  std::string_view workflow_stem) {
    const std::string_view stem = platform::trim_unicode(workflow_stem);
    if (stem.empty()) return std::nullopt;
    const std::string image = std::string(stem) + "-1.webp";
    const auto site = find_python_site_packages(installation);
    if (!site) return std::nullopt;
    for (const auto package : template_media_packages) {
        const fs::path candidate = *site / package / "templates" / image;
        if (regular_file_at(candidate)) return candidate;
    }
    return std::nullopt;
}

std::expected<void, std::string> allow_comfyui_preview_folders(platform::AppHandle& app,
                                                               const ComfyUiInstallation& installation) {
    auto& scope = app.asset_scope();
    const fs::path root(installation.comfyui_root);
    for (const char* name : {"output", "temp", "input"}) {
        const fs::path folder = root / name;
        if (!folder_at(folder)) continue;
        if (auto allowed = scope.allow_directory(folder); !allowed)
            return std::unexpected(fmt::format("无法授权 ComfyUI {} 目录预览：{}", name, allowed.error()));
    }
    const auto site = find_python_site_packages(installation);
    if (!site) return {};
    for (const auto package : template_media_packages) {
        const fs::path folder = *site / package / "templates";
        if (!folder_at(folder)) continue;
        if (auto allowed = scope.allow_directory_without_subfolders(folder); !allowed)
            return std::unexpected(fmt::format("无法授权 ComfyUI 官方工作流封面目录预览：{}", allowed.error()));
    }
    return {};
}

}  // namespace vantorel::comfyui
