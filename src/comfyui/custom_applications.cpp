#include "comfyui/custom_applications.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "comfyui/download_targets.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/local_scan.hpp"
#include "comfyui/python_locations.hpp"
#include "comfyui/workflow_documents.hpp"
#include "comfyui/workflow_support.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/path_components.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

VANTOREL_RECORD_TABLE(CustomApplicationCopy,
    VANTOREL_FIELD(title, "title", Required),
    VANTOREL_FIELD(path, "path", Required),
    VANTOREL_FIELD(relative_path, "relativePath", Required))

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_title_chars = 96;
constexpr std::string_view face_detection_template = "utility_face_detection_mediapipe.json";
constexpr std::string_view face_detection_blueprint = "Image Face Detection (Mediapipe).json";

// Trims white space, then strips spaces and dots at both ends.
std::string_view trim_title(std::string_view text) {
    text = platform::trim_unicode(text);
    while (!text.empty() && (text.front() == ' ' || text.front() == '.')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.remove_suffix(1);
    return text;
}

bool is_title_forbidden(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    switch (cp) {
        case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
            return true;
        default:
            return false;
    }
}

// The template places of an API prompt's file name, in the order they are tried.
std::vector<fs::path> canvas_source_candidates(const ComfyUiInstallation& installation, std::string_view name) {
    const fs::path root(installation.comfyui_root);
    const fs::path base = root.has_parent_path() && root.parent_path() != root ? root.parent_path() : root;
    auto candidates = official_template_workflow_paths(base, {"python_embeded", "python_embedded"}, name);
    // A Linux virtual environment keeps the template package under lib/python<version>.
    for (const auto& site : versioned_python_site_packages(installation))
        candidates.push_back(site / "comfyui_workflow_templates_json" / "templates" / fs::path(name));
    if (platform::equals_ignore_ascii_case(name, face_detection_template))
        candidates.push_back(root / "blueprints" / fs::path(face_detection_blueprint));
    return candidates;
}

// Creates the first free name, "<title>.json" then "<title> (n).json"; answers the open file, its
// path and its stem.
struct CreatedCopy {
    platform::UniqueFd file;
    fs::path path;
    std::string stem;
};

std::expected<CreatedCopy, std::string> create_numbered_copy(const fs::path& folder, const std::string& title) {
    for (int n = 1; n <= max_custom_application_number; ++n) {
        // A long title is cut so that the whole name, number and ".json" included, fits.
        const std::string tail = (n == 1 ? std::string() : fmt::format(" ({})", n)) + ".json";
        const std::string file_name = base::fit_file_name(title, tail);
        std::string stem = file_name.substr(0, file_name.size() - std::string_view(".json").size());
        auto path = base::join_owned_component(folder, file_name);
        auto file = base::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (file) return CreatedCopy{std::move(*file), std::move(path), std::move(stem)};
        if (file.error() != std::errc::file_exists)
            return std::unexpected(fmt::format("无法创建自建应用副本：{}", base::error_text(file.error())));
    }
    return std::unexpected(std::string("同名自建应用过多，请更换应用名称。"));
}

}  // namespace

std::string sanitize_custom_application_title(std::string_view title) {
    const auto trimmed = trim_title(title);
    std::string out;
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < trimmed.size() && chars < max_title_chars; ++chars) {
        char32_t cp = 0;
        const auto length = platform::decode_utf8_at(trimmed, pos, cp);
        if (length == 0) {
            out += trimmed[pos++];  // a stray byte counts as one character and is kept
            continue;
        }
        if (is_title_forbidden(cp))
            out += '_';
        else
            out += trimmed.substr(pos, length);
        pos += length;
    }
    std::string result(trim_title(out));
    if (result.empty()) result = unnamed_custom_application_title;
    return result;
}

std::expected<std::string, std::string> select_custom_application_source(const ComfyUiInstallation& installation,
                                                                         const fs::path& canonical_source,
                                                                         const std::string& source_bytes,
                                                                         const nlohmann::json& document) {
    if (is_canvas_workflow(document)) return source_bytes;
    if (!validate_api_workflow(document))
        return std::unexpected(std::string("原应用不是可识别的 ComfyUI API 或画布工作流。"));
    if (!canonical_source.has_filename()) return std::unexpected(std::string("原应用工作流缺少文件名。"));
    const auto name = canonical_source.filename().string();
    if (auto canvas = find_first_canvas_workflow_file(canvas_source_candidates(installation, name)))
        return std::move(*canvas);
    return std::unexpected(
        std::string("该应用只有运行用 API 工作流，未找到可编辑的画布源工作流，未创建无效副本。"));
}

std::expected<CustomApplicationCopy, std::string> save_comfyui_workflow_as_custom_application(
    const fs::path& settings_path, const std::string& source_path, std::string_view title) {
    const auto installation = load_comfyui_installation(settings_path);
    if (!installation) return std::unexpected(installation.error());
    if (!*installation) return std::unexpected(std::string("尚未导入 ComfyUI，请先选择已有安装目录。"));
    if (!(*installation)->valid) return std::unexpected(std::string("ComfyUI 安装无效，不能另存应用。"));

    std::error_code ec;
    const auto root = fs::canonical((*installation)->comfyui_root, ec);
    if (ec) return std::unexpected(fmt::format("无法读取 ComfyUI 根目录：{}", ec.message()));

    // The path as given: a text with a leading space names another file.
    const fs::path source(source_path);
    struct stat details {};
    if (::lstat(source.c_str(), &details) != 0)
        return std::unexpected(fmt::format("无法读取原应用工作流：{}", platform::errno_text(errno)));
    if (!S_ISREG(details.st_mode)) return std::unexpected(std::string("原应用工作流不是可复制的普通文件。"));
    if (static_cast<std::uint64_t>(details.st_size) > max_classified_workflow_bytes)
        return std::unexpected(std::string("原应用工作流过大，已拒绝另存。"));

    const auto canonical_source = fs::canonical(source, ec);
    if (ec) return std::unexpected(fmt::format("无法确认原应用工作流路径：{}", ec.message()));
    if (!platform::lies_inside(root, canonical_source))
        return std::unexpected(std::string("原应用工作流不在当前 ComfyUI 根目录中。"));
    const auto extension = canonical_source.extension().string();
    if (!platform::equals_ignore_ascii_case(extension, ".json"))
        return std::unexpected(std::string("只有 JSON 工作流可以另存为自建应用。"));

    // At most one byte past the ceiling: a file that grew since it was examined is still refused.
    auto bytes = read_workflow_file_bytes(canonical_source, max_classified_workflow_bytes);
    if (!bytes) return std::unexpected(fmt::format("无法读取原应用工作流：{}", base::error_text(bytes.error())));
    if (bytes->size() > max_classified_workflow_bytes)
        return std::unexpected(std::string("原应用工作流过大，已拒绝另存。"));
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(*bytes);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(fmt::format("原应用工作流 JSON 无效：{}", error.what()));
    }
    auto copy_bytes = select_custom_application_source(**installation, canonical_source, *bytes, document);
    if (!copy_bytes) return std::unexpected(std::move(copy_bytes.error()));

    auto folder = resolve_download_target_directory(root, custom_application_folder, custom_application_first_parts);
    if (!folder) return std::unexpected(std::move(folder.error()));
    const auto sanitized = sanitize_custom_application_title(title);
    auto created = create_numbered_copy(*folder, sanitized);
    if (!created) return std::unexpected(std::move(created.error()));

    auto written = base::write_all(created->file.get(), created->path, *copy_bytes);
    if (written) written = base::sync_fd(created->file.get(), created->path);
    if (!written) {
        created->file = platform::UniqueFd();
        std::error_code removed;
        fs::remove(created->path, removed);
        platform::log_failure(removed ? std::expected<void, std::error_code>(std::unexpected(removed))
                                      : std::expected<void, std::error_code>(),
                              "[comfyui] removing the partial copy {}", created->path.string());
        return std::unexpected(fmt::format("无法写入自建应用副本：{}", base::error_text(written.error())));
    }

    CustomApplicationCopy answer;
    answer.title = platform::is_valid_utf8(created->stem) ? created->stem : sanitized;
    answer.path = base::lossy_utf8(created->path.string());
    answer.relative_path = platform::lies_inside(root, created->path)
                               ? base::to_forward_slash_path(created->path.lexically_relative(root))
                               : base::to_forward_slash_path(created->path);
    return answer;
}

}  // namespace vantorel::comfyui
