#include "comfyui/installation.hpp"

#include <stdlib.h>

#include <array>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "comfyui/file_checks.hpp"
#include "comfyui/local_client.hpp"
#include "comfyui/python_locations.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) { return base::lossy_utf8(path.native()); }

// An installation without a usable main.py (or whose root could not be inspected).
ComfyUiInstallation not_valid(std::string configured_root, std::string comfyui_root, std::string main_py,
                              std::uint16_t port, std::string issue) {
    ComfyUiInstallation installation;
    installation.configured_root = std::move(configured_root);
    installation.comfyui_root = std::move(comfyui_root);
    installation.main_py = std::move(main_py);
    installation.python_kind = std::string(ComfyUiPythonKind::unavailable);
    installation.port = port;
    installation.url = comfyui_server_url(port);
    installation.issue = std::move(issue);
    return installation;
}

// The Python of PATH: in each folder of PATH in order, python3 then python (on Windows
// python.exe, python3.exe first); the first runnable program, canonical when that succeeds. No
// de-duplication.
std::optional<fs::path> find_python_on_path() {
    const char* search = ::getenv("PATH");
    if (search == nullptr) return std::nullopt;
#if defined(_WIN32)
    constexpr std::array names{"python.exe", "python3.exe", "python3", "python"};
#else
    constexpr std::array names{"python3", "python"};
#endif
    std::string_view rest(search);
    while (true) {
        const auto colon = rest.find(':');
        const fs::path folder(rest.substr(0, colon));
        for (const char* name : names) {
            const fs::path candidate = folder / name;
#if defined(_WIN32)
            if (!regular_file_at(candidate)) continue;
#else
            if (!is_runnable_program(candidate)) continue;
#endif
            std::error_code ec;
            fs::path canonical = fs::canonical(candidate, ec);
            return ec ? candidate : canonical;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

std::string windows_portable_issue(std::string_view python_exe) {
    return fmt::format("{}（{}）无法在 Linux 上运行。请在 ComfyUI 页面使用一键安装，或在该目录中创建 Python 虚拟环境"
                       "（.venv）并安装 ComfyUI 的依赖后重新选择。",
                       windows_portable_issue_head, python_exe);
}

bool is_windows_portable_installation(const ComfyUiInstallation& installation) {
    return installation.issue && installation.issue->starts_with(windows_portable_issue_head);
}

std::string comfyui_port_range_message() {
    return fmt::format("ComfyUI 端口必须在 {}-65535 范围内。", lowest_comfyui_port);
}

fs::path comfyui_settings_path() { return base::manager_config_dir() / "comfyui.json"; }

std::expected<std::optional<ComfyUiInstallation>, std::string> load_comfyui_installation(const fs::path& settings_path) {
    const auto text = base::read_optional_text_file(settings_path);
    if (!text) return std::unexpected(fmt::format("无法读取 ComfyUI 配置：{}", text.error()));
    if (!*text) return std::optional<ComfyUiInstallation>{};
    const auto settings = json::from_text<ComfyUiSettings>(**text);
    if (!settings) return std::unexpected(fmt::format("ComfyUI 配置格式无效：{}", settings.error()));
    if (settings->port < lowest_comfyui_port) return std::unexpected(comfyui_port_range_message());
    const std::string& root = settings->root_directory;
    if (platform::trim_unicode(root).empty()) return std::unexpected(std::string("ComfyUI 配置未包含根目录。"));

    auto detected = detect_comfyui_installation(root, settings->port);
    if (detected) return std::optional<ComfyUiInstallation>(std::move(*detected));
    return std::optional<ComfyUiInstallation>(
        not_valid(root, root, path_text(fs::path(root) / "main.py"), settings->port, std::move(detected.error())));
}

std::expected<ComfyUiInstallation, std::string> detect_comfyui_installation(std::string_view root_text,
                                                                            std::uint16_t port) {
    const fs::path root(root_text);
    if (!root.is_absolute()) return std::unexpected(std::string("ComfyUI 根目录必须使用绝对路径。"));
    if (!folder_at(root)) return std::unexpected(std::string("所选 ComfyUI 根目录不存在或不是文件夹。"));
    std::error_code ec;
    const fs::path canonical = fs::canonical(root, ec);
    if (ec) return std::unexpected(fmt::format("无法读取 ComfyUI 根目录：{}", base::error_text(ec)));
    const std::string configured = path_text(canonical);

    // main.py: the two fixed places, then a short search that must land in a ComfyUI-like folder.
    fs::path app_folder;
    if (regular_file_at(canonical / "main.py")) {
        app_folder = canonical;
    } else if (regular_file_at(canonical / "ComfyUI" / "main.py")) {
        app_folder = canonical / "ComfyUI";
    } else if (const auto found = find_comfyui_main_py(canonical, 2)) {
        if (!has_typical_comfyui_folders(found->parent_path())) {
            return not_valid(configured, configured, path_text(*found), port,
                             fmt::format("在 {} 找到 main.py，但该目录缺少 ComfyUI 典型子目录"
                                         "（models/custom_nodes/input/output 至少两个）。请确认选择的是 ComfyUI 根目录。",
                                         path_text(*found)));
        }
        app_folder = found->parent_path();
    } else {
        return not_valid(configured, configured, path_text(canonical / "main.py"), port,
                         fmt::format("未找到 ComfyUI main.py。已检查：{}\n期望结构：ComfyUI 根目录下有 main.py，"
                                     "或 ComfyUI/ComfyUI_windows_portable 子目录下有 main.py。",
                                     configured));
    }

    // The Python, pass by pass; each of the first two passes tries a path once.
    std::optional<fs::path> python;
    std::string_view kind = ComfyUiPythonKind::unavailable;
    const fs::path above = app_folder.parent_path();
    const std::vector<fs::path> portable_folders{canonical, above.empty() ? canonical : above};
    {
        std::unordered_set<std::string> seen;
        python = collect_portable_python_candidates(portable_folders, seen);
        if (python) kind = ComfyUiPythonKind::portable;
    }
    if (!python) {
        std::unordered_set<std::string> seen;
        python = collect_venv_python_candidates({canonical, app_folder}, seen);
        if (python) kind = ComfyUiPythonKind::virtual_environment;
    }
    // The Windows package: found, but its Python cannot run here, and a Python of PATH lacks
    // everything the package's own one holds.
    std::optional<fs::path> windows_python;
#if !defined(_WIN32)
    if (!python) windows_python = find_windows_portable_python(portable_folders);
#endif
    if (!python && !windows_python) {
        python = find_python_on_path();
        if (python) kind = ComfyUiPythonKind::system_path;
    }

    ComfyUiInstallation installation;
    installation.configured_root = configured;
    installation.comfyui_root = path_text(app_folder);
    installation.main_py = path_text(app_folder / "main.py");
    if (python) installation.python_executable = path_text(*python);
    installation.python_kind = std::string(kind);
    installation.portable = kind == ComfyUiPythonKind::portable;
    installation.valid = true;
    installation.runnable = python.has_value();
    installation.port = port;
    installation.url = comfyui_server_url(port);
    if (windows_python)
        installation.issue = windows_portable_issue(path_text(*windows_python));
    else if (!python)
        installation.issue = "已找到 main.py，但未找到便携版、虚拟环境或 PATH 中的 Python。";
    return installation;
}

std::optional<fs::path> find_comfyui_main_py(const fs::path& folder, int depth) {
    if (depth <= 0 || !folder_at(folder)) return std::nullopt;
    if (const fs::path main_py = folder / "main.py"; regular_file_at(main_py)) return main_py;
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
        if (ec) return std::nullopt;
        std::error_code type_ec;
        if (!entries->is_directory(type_ec) || type_ec) continue;  // unreadable entries are passed over
        if (auto found = find_comfyui_main_py(entries->path(), depth - 1)) return found;
    }
    return std::nullopt;
}

bool has_typical_comfyui_folders(const fs::path& folder) {
    int count = 0;
    for (const char* name : {"models", "custom_nodes", "input", "output"})
        if (folder_at(folder / name)) ++count;
    return count >= 2;
}

std::expected<ComfyUiInstallation, std::string> require_valid_comfyui_installation() {
    return require_valid_comfyui_installation(comfyui_settings_path());
}

std::expected<ComfyUiInstallation, std::string> require_valid_comfyui_installation(const fs::path& settings_path) {
    auto loaded = load_comfyui_installation(settings_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return std::unexpected(std::string(comfyui_not_imported_message));
    if (!(*loaded)->valid) return std::unexpected((*loaded)->issue.value_or("ComfyUI 安装无效。"));
    return std::move(**loaded);
}

}  // namespace vantorel::comfyui
