/*
 * Turns the output of a failed render process into one short message.
 * explain_render_process_failure first looks for known 3ds Max faults, then takes the tail of the
 * output, and falls back to the exit status when no text is left. split_output_lines serves both
 * that tail and the search for the marker line; its views point into the caller's text, which must
 * outlive them.
 */
#include "base/process_failure_text.hpp"

#include <vector>

#include "base/file_utils.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::base {

namespace {

constexpr std::string_view missing_assembly_message =
    "3ds Max 的全局启动插件缺少 CloseMaxScript6 程序集，导致预览脚本尚未运行就已异常。请修复或暂时禁用引用该程序集的 "
    "Startup 脚本后重试；这不是 V-Ray/Corona 渲染器损坏。";
constexpr std::string_view access_violation_message =
    "3ds Max 在加载渲染器或预览场景时发生原生内存访问冲突。请先在所选 3ds Max 中手动切换到该材质的 V-Ray/Corona "
    "渲染器确认插件可正常启动；若仍崩溃，请修复或重装对应渲染器。";

constexpr std::size_t explained_line_count = 12;

std::optional<std::string_view> known_max_fault(std::string_view program, std::string_view standard_output,
                                                std::string_view standard_error) {
    if (program != "3ds Max") return std::nullopt;
    // The line feed between the two streams keeps a search word from matching across their
    // boundary.
    std::string joined(standard_output);
    joined += '\n';
    joined += standard_error;
    const std::string lowered = platform::ascii_lowercase(joined);
    const auto holds = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
    // The name alone is not enough: it must occur together with one of the two assembly phrases,
    // in either stream. The words are written in lower case because they are compared with the
    // lowered text.
    if (holds("closemaxscript6") && (holds("cannot resolve assembly") || holds("begin resolve assembly")))
        return missing_assembly_message;
    if (holds("system.accessviolationexception") || holds("protected memory") || holds("wwinmaincrtstartup"))
        return access_violation_message;
    return std::nullopt;
}

}  // namespace

std::vector<std::string_view> split_output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // For "a\r\nb" the first end is 2, "a\r" loses its "\r", start becomes 3 and "b" ends the
    // loop. The <= lets a start equal to the size add the last, empty line.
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

std::string explain_render_process_failure(std::string_view program, std::uint32_t exit_code,
                                           std::string_view standard_output, std::string_view standard_error) {
    if (auto fault = known_max_fault(program, standard_output, standard_error)) return std::string(*fault);
    std::string_view source = platform::trim_unicode(standard_error);
    if (source.empty()) source = platform::trim_unicode(standard_output);
    std::vector<std::string_view> kept;
    for (std::string_view line : split_output_lines(source)) {
        if (!platform::trim_unicode(line).empty()) kept.push_back(line);
    }
    // With 15 kept lines first is 3, so kept[3] to kept[14] are joined; with 12 or fewer it is 0
    // and the subtraction cannot wrap.
    const std::size_t first = kept.size() > explained_line_count ? kept.size() - explained_line_count : 0;
    std::string joined;
    for (std::size_t i = first; i < kept.size(); ++i) {
        if (i > first) joined += ' ';
        joined += kept[i];
    }
    if (!joined.empty()) return platform::first_unicode_chars(joined, process_text_limit);
    return std::string(program) + " 渲染失败，退出码：" + exit_status_text(exit_code);
}

std::optional<std::string> extract_render_error_line(std::string_view text) {
    std::optional<std::string> found;
    for (std::string_view line : split_output_lines(text)) {
        if (const std::size_t at = line.find(render_error_marker); at != std::string_view::npos)
            found = std::string(line.substr(at + render_error_marker.size()));
    }
    return found;
}

std::string blender_render_failure_message(std::uint32_t exit_code, std::string_view standard_output,
                                           std::string_view standard_error) {
    // The converted texts are temporaries that live until the call has returned its own string.
    return explain_render_process_failure("Blender", exit_code, lossy_utf8(standard_output),
                                          lossy_utf8(standard_error));
}

}  // namespace vantorel::base
