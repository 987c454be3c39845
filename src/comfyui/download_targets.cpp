#include "comfyui/download_targets.hpp"

#include <vector>

#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

namespace {

constexpr std::size_t max_file_name_bytes = 240;

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::vector<std::string> split_parts(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto slash = text.find('/', start);
        parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

bool starts_with_folder(std::string_view text, std::string_view folder) {
    return text == folder || (text.size() > folder.size() && text.starts_with(folder) && text[folder.size()] == '/');
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
    auto base = name.substr(0, name.find('.'));
    while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
    std::string upper;
    for (const char c : base) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

bool is_safe_file_name(std::string_view name) {
    if (name.empty() || platform::trim_unicode(name).size() != name.size()) return false;
    if (name == "." || name == ".." || name.size() > max_file_name_bytes) return false;
    if (name.back() == ' ' || name.back() == '.') return false;
    if (is_reserved_device_name(name)) return false;
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t cp = 0;
        const auto length = platform::decode_utf8_at(name, pos, cp);
        if (length == 0) return false;
        if (is_control(cp)) return false;
        switch (cp) {
            case U'"': case U'\\': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'|':
                return false;
            default:
                break;
        }
        pos += length;
    }
    return true;
}

bool is_allowed_model_file_name(std::string_view name, std::string_view target_directory) {
    if (!is_safe_file_name(name) || name.starts_with('.')) return false;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const auto extension = platform::ascii_lowercase(name.substr(dot + 1));
    if (extension.empty() || extension_listed(never_allowed_extensions, extension)) return false;
    if (starts_with_folder(target_directory, "input")) return extension_listed(input_media_extensions, extension);
    return extension_listed(model_file_extensions, extension);
}

std::expected<std::string, std::string> normalize_model_target_directory(std::string_view directory) {
    std::string text(platform::trim_unicode(directory));
    for (auto& c : text)
        if (c == '\\') c = '/';
    if (text.empty() || text.front() == '/' || text.back() == '/')
        return std::unexpected(std::string("模型元数据缺少明确且安全的目标目录。"));
    const auto parts = split_parts(text);
    for (const auto& part : parts)
        if (!is_safe_file_name(part)) return std::unexpected(std::string("模型目标目录包含不安全的路径组件。"));
    for (const auto& part : parts)
        if (platform::equals_ignore_ascii_case(part, "custom_nodes"))
            return std::unexpected(std::string("自动依赖下载绝不写入或安装 custom_nodes。"));
    const auto first = platform::ascii_lowercase(parts.front());
    std::string result = (first == "input" || first == "models") ? text : "models/" + text;
    if (!starts_with_folder(result, "models") && !starts_with_folder(result, "input"))
        return std::unexpected(std::string("模型目标目录只能位于 ComfyUI 的 models 或 input 下。"));
    return result;
}

}  // namespace vantorel::comfyui
