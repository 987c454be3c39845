#include "comfyui/output_files.hpp"

#include <fmt/format.h>
#include <system_error>

#include "base/file_operations.hpp"
#include "base/folder_layout.hpp"
#include "base/pending_temp_file.hpp"
#include "base/window_pickers.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/local_scan.hpp"
#include "comfyui/path_keys.hpp"
#include "platform/path_components.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> resolve_saveable_comfyui_file(const fs::path& comfyui_root, const fs::path& file) {
    std::error_code ec;
    const auto root = fs::canonical(comfyui_root, ec);
    if (ec) return std::unexpected(fmt::format("无法校验 ComfyUI 根目录：{}", ec.message()));
    const auto canonical = fs::canonical(file, ec);
    if (ec) return std::unexpected(fmt::format("输出文件不存在或无法访问：{}", ec.message()));
    if (!fs::is_regular_file(canonical, ec)) return std::unexpected(std::string("所选输出不是文件。"));
    if (!platform::lies_inside(root, canonical))
        return std::unexpected(std::string("只能保存当前 ComfyUI 目录中的输出文件。"));
    const auto relative = canonical.lexically_relative(root);
    const auto first = relative.begin() == relative.end() ? fs::path() : *relative.begin();
    if (first.empty() || first == "." || first == ".." || first.has_root_path())
        return std::unexpected(std::string("ComfyUI 输出路径无效。"));
    if (first != "output" && first != "temp" && first != "input")
        return std::unexpected(std::string("只能保存 ComfyUI 的 output、temp 或 input 文件。"));
    return canonical;
}

platform::SaveFileRequest comfyui_output_save_request(const fs::path& source) {
    const auto name = source.filename().string();
    const bool usable_name = platform::is_valid_utf8(name) && !platform::trim_unicode(name).empty();
    std::string extension;
    if (source.has_extension()) {
        const auto raw = source.extension().string();
        if (platform::is_valid_utf8(raw)) {
            auto trimmed = platform::trim_unicode(raw);
            while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
            extension = std::string(trimmed);
        }
    }
    if (extension.empty()) extension = "bin";

    platform::SaveFileRequest request;
    request.title = std::string(save_output_dialog_title);
    request.filters = {{fmt::format("原始文件 (*.{})", extension), {fmt::format("*.{}", extension)}},
                       {"所有文件 (*.*)", {"*"}}};
    request.default_extension = extension;
    request.confirm_overwrite = true;
    request.proposed_name = usable_name ? name : std::string("ComfyUI-output");
    return request;
}

std::expected<std::optional<fs::path>, std::string> ask_comfyui_output_save_path(platform::AppHandle& app,
                                                                                std::string_view owner,
                                                                                const fs::path& source) {
    auto chosen = app.pick_save_file(owner, comfyui_output_save_request(source));
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (!*chosen) return std::optional<fs::path>{};
    const auto text = platform::trim_unicode(**chosen);
    if (text.empty()) return std::optional<fs::path>{};
    return std::optional<fs::path>(fs::path(text));
}

std::expected<std::optional<std::string>, std::string> save_comfyui_output_file(platform::AppHandle& app,
                                                                               const fs::path& settings_path,
                                                                               std::string_view source_path) {
    const auto installation = require_valid_comfyui_installation(settings_path);
    if (!installation) return std::unexpected(installation.error());

    auto source = resolve_saveable_comfyui_file(installation->comfyui_root, base::clean_root_text(source_path));
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = ask_comfyui_output_save_path(app, base::foreground_window_label(app), *source);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!*target) return std::optional<std::string>{};
    if (paths_equal_ignoring_case(**target, *source)) return std::optional<std::string>(source->string());

    // Copied beside the target and renamed over it, so that a failing copy never leaves a
    // half-written file in place of one the user chose to replace.
    const auto failed = [](const std::string& cause) { return std::unexpected(fmt::format("保存 ComfyUI 输出失败：{}", cause)); };
    auto temp = base::create_temp_file_beside(**target);
    if (!temp) return failed(temp.error());
    temp->file = platform::UniqueFd();
    if (auto copied = base::copy_file_contents(*source, *temp->guard.path()); !copied) return failed(copied.error());
    if (auto committed = base::commit_temp_file_replacing(std::move(temp->guard), **target); !committed)
        return failed(committed.error());
    return std::optional<std::string>((*target)->string());
}

}  // namespace vantorel::comfyui
