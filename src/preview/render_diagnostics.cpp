#include "preview/render_diagnostics.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/pending_temp_file.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"
#include "platform/utf16_text.hpp"

namespace vantorel::preview {

namespace {

constexpr std::string_view missing_assembly_message =
    "3ds Max 的全局启动插件缺少 CloseMaxScript6 程序集，导致预览脚本尚未运行就已异常。请修复或暂时禁用引用该程序集的 "
    "Startup 脚本后重试；这不是 V-Ray/Corona 渲染器损坏。";
constexpr std::string_view access_violation_message =
    "3ds Max 在加载渲染器或预览场景时发生原生内存访问冲突。请先在所选 3ds Max 中手动切换到该材质的 V-Ray/Corona "
    "渲染器确认插件可正常启动；若仍崩溃，请修复或重装对应渲染器。";

constexpr std::size_t explained_line_count = 12;
constexpr std::size_t max_code_page_input = 2'147'483'647;

// The lines of a text without their endings ("\n", with an optional "\r" before it).
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::optional<std::string_view> known_max_fault(std::string_view program, std::string_view standard_output,
                                                std::string_view standard_error) {
    if (program != "3ds Max") return std::nullopt;
    std::string joined(standard_output);
    joined += '\n';
    joined += standard_error;
    const std::string lowered = platform::ascii_lowercase(joined);
    const auto holds = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
    if (holds("closemaxscript6") && (holds("cannot resolve assembly") || holds("begin resolve assembly")))
        return missing_assembly_message;
    if (holds("system.accessviolationexception") || holds("protected memory") || holds("wwinmaincrtstartup"))
        return access_violation_message;
    return std::nullopt;
}

std::string utf16le_to_utf8(std::string_view bytes) {
    std::u16string units(bytes.size() / 2, u'\0');  // a trailing odd byte is ignored
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto low = static_cast<unsigned char>(bytes[i * 2]);
        const auto high = static_cast<unsigned char>(bytes[i * 2 + 1]);
        units[i] = static_cast<char16_t>(low | (high << 8));
    }
    return platform::utf16_to_utf8_lossy(units);
}

// Code page 936 through iconv. glibc stops at an invalid sequence; here each invalid byte becomes
// U+FFFD and the conversion goes on after it, as the Windows conversion does. None when the
// converter is missing.
std::optional<std::string> cp936_to_utf8(std::string_view bytes) {
    const iconv_t converter = ::iconv_open("UTF-8", "CP936");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string result;
    std::array<char, 4096> buffer{};
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* out = buffer.data();
        std::size_t out_left = buffer.size();
        const std::size_t done = ::iconv(converter, &in, &in_left, &out, &out_left);
        const int error = errno;
        result.append(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
        if (done != static_cast<std::size_t>(-1)) break;
        if (error == E2BIG) continue;
        // EILSEQ or an incomplete sequence at the end: one byte becomes U+FFFD.
        result += "\xEF\xBF\xBD";
        ++in;
        --in_left;
        (void)::iconv(converter, nullptr, nullptr, nullptr, nullptr);  // resets the shift state only
    }
    ::iconv_close(converter);
    return result;
}

}  // namespace

std::string explain_render_process_failure(std::string_view program, std::uint32_t exit_code,
                                           std::string_view standard_output, std::string_view standard_error) {
    if (auto fault = known_max_fault(program, standard_output, standard_error)) return std::string(*fault);
    std::string_view source = platform::trim_unicode(standard_error);
    if (source.empty()) source = platform::trim_unicode(standard_output);
    std::vector<std::string_view> kept;
    for (std::string_view line : split_lines(source)) {
        if (!platform::trim_unicode(line).empty()) kept.push_back(line);
    }
    const std::size_t first = kept.size() > explained_line_count ? kept.size() - explained_line_count : 0;
    std::string joined;
    for (std::size_t i = first; i < kept.size(); ++i) {
        if (i > first) joined += ' ';
        joined += kept[i];
    }
    if (!joined.empty()) return platform::first_unicode_chars(joined, process_text_limit);
    return std::string(program) + " 渲染失败，退出码：" + base::exit_status_text(exit_code);
}

std::string decode_process_output(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE)
        return utf16le_to_utf8(bytes.substr(2));
    std::size_t odd_zeros = 0;
    for (std::size_t i = 1; i < bytes.size(); i += 2) {
        if (bytes[i] == '\0') ++odd_zeros;
    }
    if (odd_zeros * 4 < bytes.size()) {
        if (platform::is_valid_utf8(bytes)) return std::string(bytes);
        // The code-page conversion takes at most a 32-bit signed length.
        if (bytes.size() <= max_code_page_input) {
            if (auto converted = cp936_to_utf8(bytes)) return *converted;
        }
        return base::lossy_utf8(bytes);
    }
    return utf16le_to_utf8(bytes);
}

std::string decode_process_output_capped(std::string_view bytes) {
    return platform::first_unicode_chars(decode_process_output(bytes), process_output_log_limit);
}

std::optional<std::string> max_exit_failure_message(const base::ProcessOutcome& outcome,
                                                    std::string_view standard_output,
                                                    std::string_view standard_error) {
    if (!outcome.exit_code || *outcome.exit_code == 0) return std::nullopt;
    return explain_render_process_failure("3ds Max", *outcome.exit_code, decode_process_output(standard_output),
                                          decode_process_output(standard_error));
}

std::string max_session_failure_message(const std::optional<std::string>& explanation, std::string_view session_result,
                                        std::string_view renderer_display_name) {
    if (explanation) return *explanation;
    constexpr std::string_view error_prefix = "ERROR:";
    const std::string_view trimmed = platform::trim_unicode(session_result);
    if (trimmed.starts_with(error_prefix)) return std::string(trimmed.substr(error_prefix.size()));
    return std::string(renderer_display_name) + " 批处理意外结束";
}

std::filesystem::path max_preview_error_log_path() {
    return base::active_workspace_dir() / "profiles" / "material-preview-last-error.log";
}

std::optional<std::filesystem::path> write_max_preview_error_log(
    const MaxInstallation& installation, std::string_view renderer_display_name,
    const std::filesystem::path& template_scene, const base::ProcessOutcome& outcome, std::string_view session_result,
    std::string_view standard_output, std::string_view standard_error, std::chrono::system_clock::time_point now) {
    const std::filesystem::path path = max_preview_error_log_path();
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        platform::log_failure(std::expected<void, std::error_code>(std::unexpected(error)),
                              "[preview] creating {}", path.parent_path().string());
        return std::nullopt;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string text;
    text += "timestamp=" + std::to_string(seconds < 0 ? 0 : seconds) + "\n";
    text += "renderer=" + std::string(renderer_display_name) + "\n";
    text += "max_version=" + installation.version + "\n";
    text += "max_executable=" + installation.executable + "\n";
    text += "template=" + base::lossy_utf8(template_scene.native()) + "\n";
    text += "process_status=" + base::process_status_text(outcome) + "\n";
    text += "session_result=" + std::string(session_result) + "\n";
    text += "\n--- stdout ---\n";
    text += decode_process_output_capped(standard_output) + "\n";
    text += "\n--- stderr ---\n";
    text += decode_process_output_capped(standard_error) + "\n";
    const auto written = base::write_file_atomically(path, text);
    if (!platform::log_failure(written, "[preview] writing {}", path.string())) return std::nullopt;
    return path;
}

std::optional<std::string> extract_render_error_line(std::string_view text) {
    std::optional<std::string> found;
    for (std::string_view line : split_lines(text)) {
        if (const std::size_t at = line.find(render_error_marker); at != std::string_view::npos)
            found = std::string(line.substr(at + render_error_marker.size()));
    }
    return found;
}

std::string blender_render_failure_message(std::uint32_t exit_code, std::string_view standard_output,
                                           std::string_view standard_error) {
    return explain_render_process_failure("Blender", exit_code, base::lossy_utf8(standard_output),
                                          base::lossy_utf8(standard_error));
}

}  // namespace vantorel::preview
