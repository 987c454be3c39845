/*
 * Decides which file names and folders a download may use, and creates the target folder under the
 * ComfyUI root. Names pass one shared gate, admissible_extension, before the extension list of
 * their kind is consulted. Folder text is trimmed, turned to "/" separators, split, and checked
 * part by part with is_safe_file_name. Only resolve_download_target_directory touches the disk,
 * and it does so after all its text checks have passed. Errors come back as message text, while
 * the name checks answer a plain no or none.
 */
#include "comfyui/download_targets.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/errno_text.hpp"
#include "platform/path_components.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

namespace {

constexpr std::size_t max_file_name_bytes = 240;

// Well below max_file_name_bytes, so the "_" put before a device name cannot push a sanitized name
// over that limit.
constexpr std::size_t max_sanitized_name_bytes = 160;

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool is_forbidden_name_char(char32_t cp) {
    switch (cp) {
        case U'"': case U'\\': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'|':
            return true;
        default:
            return is_control(cp);
    }
}

std::vector<std::string> split_parts(std::string_view text) {
    std::vector<std::string> parts;
    // Empty parts are kept: "a//b" gives "a", "" and "b", and is_safe_file_name then refuses the
    // empty one. At least one part comes back, so callers may use front().
    std::size_t start = 0;
    while (true) {
        const auto slash = text.find('/', start);
        parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

bool starts_with_folder(std::string_view text, std::string_view folder) {
    // The separator test keeps "inputs" from matching "input". Letter case counts.
    return text == folder || (text.size() > folder.size() && text.starts_with(folder) && text[folder.size()] == '/');
}

// The steps every file gate shares: a safe name not starting with a dot, with an extension off
// the never-allowed list. Answers the extension lower-cased, or none.
std::optional<std::string> admissible_extension(std::string_view name) {
    if (!is_safe_file_name(name) || name.starts_with('.')) return std::nullopt;
    // The last dot decides: "a.tar.gz" has the extension "gz".
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto extension = platform::ascii_lowercase(name.substr(dot + 1));
    // Tested ahead of the lists for each kind, so an extension on the never-allowed list stays
    // refused even if one of those lists also names it.
    if (extension.empty() || extension_listed(never_allowed_extensions, extension)) return std::nullopt;
    return extension;
}

// The text trimmed and with every "\" read as "/".
std::string slash_folder_text(std::string_view text) {
    std::string folder(platform::trim_unicode(text));
    for (auto& c : folder)
        if (c == '\\') c = '/';
    return folder;
}

bool strip_char(char c, std::string_view chars) { return chars.find(c) != std::string_view::npos; }

std::string_view strip_ends(std::string_view text, std::string_view chars) {
    while (!text.empty() && strip_char(text.front(), chars)) text.remove_prefix(1);
    while (!text.empty() && strip_char(text.back(), chars)) text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
    // Windows reserves these names with an extension too, so the text is cut at the first dot:
    // "nul.tar.gz" is tested as "nul", and "con .txt" as "con" once the space is dropped.
    auto base = name.substr(0, name.find('.'));
    while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
    std::string upper;
    for (const char c : base) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    // Exactly four characters: "COM1" is reserved, "COM0" and "COM10" are not.
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

bool is_safe_file_name(std::string_view name) {
    if (name.empty() || platform::trim_unicode(name).size() != name.size()) return false;
    // The limit counts UTF-8 bytes, not characters.
    if (name == "." || name == ".." || name.size() > max_file_name_bytes) return false;
    if (name.back() == ' ' || name.back() == '.') return false;
    if (is_reserved_device_name(name)) return false;
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t cp = 0;
        const auto length = platform::decode_utf8_at(name, pos, cp);
        // Malformed UTF-8 is refused; going on with a length of 0 would also keep the loop on the
        // same byte forever.
        if (length == 0) return false;
        if (is_forbidden_name_char(cp)) return false;
        pos += length;
    }
    return true;
}

bool is_allowed_model_file_name(std::string_view name, std::string_view target_directory) {
    const auto extension = admissible_extension(name);
    if (!extension) return false;
    // Only media extensions pass below "input", so a model file is refused there unless its
    // extension is on that list too.
    if (starts_with_folder(target_directory, "input")) return extension_listed(input_media_extensions, *extension);
    return extension_listed(model_file_extensions, *extension);
}

bool is_allowed_download_file_name(std::string_view name, DownloadFileKind kind) {
    const auto extension = admissible_extension(name);
    if (!extension) return false;
    switch (kind) {
        case DownloadFileKind::model: return extension_listed(model_file_extensions, *extension);
        case DownloadFileKind::input: return extension_listed(input_media_extensions, *extension);
        case DownloadFileKind::custom_node: return extension_listed(node_package_extensions, *extension);
        case DownloadFileKind::workflow: return extension_listed(workflow_file_extensions, *extension);
    }
    // Reached only by a value outside the four enumerators.
    return false;
}

std::optional<std::string> sanitize_download_file_name(std::string_view text) {
    const auto trimmed = platform::trim_unicode(text);
    std::string out;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        char32_t cp = 0;
        auto length = platform::decode_utf8_at(trimmed, pos, cp);
        std::string_view piece;
        if (length == 0) {
            // A byte that is no character of its own is replaced like a forbidden one.
            length = 1;
            piece = "_";
        } else if (cp == U' ' || is_forbidden_name_char(cp) || platform::is_unicode_white_space(cp)) {
            piece = "_";
        } else {
            piece = trimmed.substr(pos, length);
        }
        pos += length;
        // A run of replaced characters shrinks to one "_", and underscores already in the text
        // join in: "a ?_b" becomes "a_b".
        if (piece == "_" && out.ends_with('_')) continue;
        // The cut falls between whole characters: with 159 bytes written, a two-byte character
        // ends the loop and is not split.
        if (out.size() + piece.size() > max_sanitized_name_bytes) break;
        out += piece;
    }
    std::string name(strip_ends(out, " ._"));
    if (name.empty()) return std::nullopt;
    if (is_reserved_device_name(name)) name.insert(0, "_");
    if (!is_safe_file_name(name)) return std::nullopt;
    return name;
}

std::expected<std::string, std::string> normalize_model_target_directory(std::string_view directory) {
    const std::string text = slash_folder_text(directory);
    if (text.empty() || text.front() == '/' || text.back() == '/')
        return std::unexpected(std::string("模型元数据缺少明确且安全的目标目录。"));
    const auto parts = split_parts(text);
    for (const auto& part : parts)
        if (!is_safe_file_name(part)) return std::unexpected(std::string("模型目标目录包含不安全的路径组件。"));
    for (const auto& part : parts)
        if (platform::equals_ignore_ascii_case(part, "custom_nodes"))
            return std::unexpected(std::string("自动依赖下载绝不写入或安装 custom_nodes。"));
    const auto first = platform::ascii_lowercase(parts.front());
    // The lower-cased first part only decides about the prefix: "loras/x" becomes
    // "models/loras/x". The text keeps its own case, so "Models/x" gets no prefix and fails the
    // case-sensitive test below.
    std::string result = (first == "input" || first == "models") ? text : "models/" + text;
    if (!starts_with_folder(result, "models") && !starts_with_folder(result, "input"))
        return std::unexpected(std::string("模型目标目录只能位于 ComfyUI 的 models 或 input 下。"));
    return result;
}

std::expected<std::filesystem::path, std::string> resolve_download_target_directory(
    const std::filesystem::path& comfyui_root, std::string_view directory,
    std::span<const std::string_view> allowed_first_parts) {
    std::error_code ec;
    // Resolves links in the root itself and fails if it does not exist. The containment test
    // further down needs this real path, since it compares against resolved folders.
    const auto root = std::filesystem::canonical(comfyui_root, ec);
    if (ec) return std::unexpected(fmt::format("无法读取 ComfyUI 根目录：{}", ec.message()));

    const std::string text = slash_folder_text(directory);
    if (text.empty() || text.front() == '/' || text.back() == '/')
        return std::unexpected(std::string("资源目标目录无效。"));
    const auto parts = split_parts(text);
    // Set by the first loop when the leading part is listed, and only ever cleared by the second,
    // so an empty list of allowed folders refuses everything.
    bool first_allowed = false;
    for (const auto allowed : allowed_first_parts)
        first_allowed = first_allowed || platform::equals_ignore_ascii_case(parts.front(), allowed);
    for (const auto& part : parts)
        first_allowed = first_allowed && is_safe_file_name(part);
    if (!first_allowed) return std::unexpected(std::string("资源目标目录不在允许的 ComfyUI 目录中。"));

    bool custom_nodes_allowed = false;
    for (const auto allowed : allowed_first_parts)
        custom_nodes_allowed = custom_nodes_allowed || platform::equals_ignore_ascii_case(allowed, "custom_nodes");
    // Even when listed, "custom_nodes" is accepted only as the entire directory:
    // "custom_nodes/pack" has two parts and is refused, as is "models/custom_nodes".
    const bool lone_custom_nodes = parts.size() == 1 && custom_nodes_allowed;
    for (const auto& part : parts)
        if (!lone_custom_nodes && platform::equals_ignore_ascii_case(part, "custom_nodes"))
            return std::unexpected(std::string("自动资源下载绝不写入或安装 custom_nodes。"));

    auto current = root;
    // Goes down one level at a time so that each folder is checked before the next is looked up
    // inside it. Levels already created stay on disk when a deeper one fails.
    for (const auto& part : parts) {
        const auto next = current / part;
        struct stat details {};
        // lstat does not follow links, so a link to a directory is not S_ISDIR and is refused.
        if (::lstat(next.c_str(), &details) == 0) {
            if (!S_ISDIR(details.st_mode))
                return std::unexpected(std::string("资源目标目录包含链接或非目录路径，已拒绝写入。"));
        } else if (errno == ENOENT) {
            // Exactly one level: a folder made meanwhile by someone else fails here with EEXIST.
            if (::mkdir(next.c_str(), 0777) != 0)
                return std::unexpected(fmt::format("无法创建资源目标目录：{}", platform::errno_text(errno)));
        } else {
            return std::unexpected(fmt::format("无法检查资源目标目录：{}", platform::errno_text(errno)));
        }
        // Resolved again after the check or creation, so the containment test sees where the
        // folder really lies.
        auto canonical = std::filesystem::canonical(next, ec);
        if (ec) return std::unexpected(fmt::format("无法确认资源目标目录：{}", ec.message()));
        if (!platform::lies_inside(root, canonical))
            return std::unexpected(std::string("资源目标目录越出了当前 ComfyUI 根目录。"));
        // The next level builds on the resolved path, and the last one is the answer.
        current = std::move(canonical);
    }
    return current;
}

}  // namespace vantorel::comfyui
